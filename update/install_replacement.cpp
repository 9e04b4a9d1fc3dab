/*
 * Puts staged files in place in batches: each batch's files are copied to temporaries beside their
 * targets and synced together, then each temporary is renamed, or handed to the caller's hook,
 * onto its target and compared with the staged copy. Run walks the batches; ReplaceBatch calls
 * WriteTemporaryFor for the whole batch, then PutInPlace and VerifyCopy per entry. replaced_ grows
 * once each entry is in place, so a failure leaves it covering exactly the targets changed so far,
 * and folders_ collects the touched folders for one sync at the end. A failure removes the batch's
 * temporaries that were not put in place.
 */
#include "update/internal/install_replacement.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "update/process.h"

namespace kov::update {
namespace {

namespace fs = std::filesystem;

// At most so many temporaries, or so many bytes of them (a larger file alone), exist at once,
// so that the disk space an install takes beyond the update's own stays small.
constexpr std::size_t kBatchFiles = 256;
// Two files of 40 MiB and 30 MiB would total 70 MiB, so each forms its own batch; a 100 MiB file
// still forms a batch of one.
constexpr std::uintmax_t kBatchBytes = std::uintmax_t{64} << 20;

// The end of the batch that starts at first.
std::size_t BatchEnd(const Entries& entries, std::size_t first) {
  // The first entry is taken whatever its size, so every batch holds at least one file and Run's
  // loop always advances.
  std::size_t end = first + 1;
  std::uintmax_t bytes = entries[first].staged_size;
  while (end < entries.size() && end - first < kBatchFiles &&
         bytes + entries[end].staged_size <= kBatchBytes) {
    bytes += entries[end++].staged_size;
  }
  return end;
}

void RemoveEach(std::span<const fs::path> files, const InstallFileOps& ops) {
  for (const fs::path& file : files) ops.remove_file(file);
}

MaybeFailure VerifyCopy(const ManifestEntry& entry) {
  // The Different case leaves the switch and falls to the mismatch failure.
  switch (CompareContent(entry.staged_path(), entry.target_path())) {
    case ContentMatch::Same:
      return std::nullopt;
    case ContentMatch::OriginalUnreadable:
      return Failure{"Cannot verify " + entry.relative_path + ".", {}};
    case ContentMatch::Different:
      break;
  }
  return Failure{"The installed file does not match the update: " + entry.relative_path + ".", {}};
}

}  // namespace

Replacement::Replacement(const UpdateJob& job, const InstallOptions& options,
                         const InstallFileOps& ops)
    : job_(job), options_(options), ops_(ops), process_id_(std::to_string(CurrentProcessId())) {}

MaybeFailure Replacement::Run(const Entries& entries) {
  Report(options_, "replacing " + std::to_string(entries.size()) + " files");
  // The index of the entry that is this process's own program, if any; PutInPlace moves that
  // target aside before replacing it.
  running_ = RunningProgramEntry(job_.install_dir, entries);
  for (std::size_t first = 0; first < entries.size();) {
    const std::size_t end = BatchEnd(entries, first);
    if (MaybeFailure failure = ReplaceBatch(entries, first, end)) return failure;
    first = end;
  }
  Report(options_, "replacement complete");
  // Each entry was compared right after it was put in place, so verification is done by now.
  Report(options_, "verification complete");
  if (const std::error_code cause = folders_.Sync(ops_)) {
    return Failure{"Cannot write the new files to disk.", cause};
  }
  return std::nullopt;
}

MaybeFailure Replacement::ReplaceBatch(const Entries& entries, std::size_t first, std::size_t end) {
  std::vector<fs::path> temporaries;
  for (std::size_t index = first; index < end; ++index) {
    fs::path temporary;
    if (MaybeFailure failure = WriteTemporaryFor(entries[index], index, temporary)) {
      RemoveEach(temporaries, ops_);
      return failure;
    }
    temporaries.push_back(std::move(temporary));
  }
  // Every temporary of the batch is synced before any target changes, so a failure here leaves
  // this batch's targets untouched.
  if (const std::error_code cause = ops_.sync_files(job_.install_dir, temporaries)) {
    RemoveEach(temporaries, ops_);
    return Failure{"Cannot write the new files to disk.", cause};
  }
  for (std::size_t index = first; index < end; ++index) {
    // left starts at this entry's temporary; a failed put removes it too, but after a failed check
    // only the later ones go, since this one is now the target.
    const std::span<const fs::path> left = std::span(temporaries).subspan(index - first);
    if (MaybeFailure failure = PutInPlace(entries[index], index, left.front())) {
      RemoveEach(left, ops_);
      return failure;
    }
    replaced_ = Replaced(entries).first(index + 1);
    if (MaybeFailure failure = VerifyCopy(entries[index])) {
      RemoveEach(left.subspan(1), ops_);
      return failure;
    }
  }
  return std::nullopt;
}

// The entry's temporary beside its target, written but not yet on the disk.
MaybeFailure Replacement::WriteTemporaryFor(const ManifestEntry& entry, std::size_t index,
                                            fs::path& temporary) {
  const fs::path folder = entry.target_path().parent_path();
  if (const std::error_code cause = folders_.Create(folder, ops_)) {
    return Failure{"Cannot create the folder for " + entry.relative_path + ".", cause};
  }
  // The process id and entry index keep temporaries of one run apart; an empty result means no
  // free name was found.
  temporary =
      FreeTemporaryName(folder, ".kov-update-" + process_id_ + "-" + std::to_string(index) + "-");
  if (temporary.empty()) {
    return Failure{"Cannot find a free temporary name for " + entry.relative_path + ".", {}};
  }
  if (const std::error_code cause = ops_.copy_file(entry.staged_path(), temporary)) {
    // A partly written temporary is removed before failing.
    ops_.remove_file(temporary);
    return Failure{"Cannot write " + entry.relative_path + ".", cause};
  }
  return std::nullopt;
}

// Through the caller's hook where there is one, which answers no code: its failure is told by
// the sentence alone.
MaybeFailure Replacement::PutInPlace(const ManifestEntry& entry, std::size_t index,
                                     const fs::path& temporary) {
  std::error_code cause;
  // Only the running program's own target is moved aside first; a failure doing so skips the
  // replacement.
  const fs::path aside =
      index == running_ ? MoveRunningProgramAside(entry.target_path(), ops_, cause) : fs::path();
  const bool replaced =
      !cause &&
      (options_.replace_file ? options_.replace_file(temporary, entry.target_path())
                             : !(cause = ops_.rename_file(temporary, entry.target_path())));
  if (!replaced) {
    // An entry not replaced is not rolled back: the program must stay under its own name.
    if (!aside.empty()) ops_.rename_file(aside, entry.target_path());
    return Failure{"Cannot replace " + entry.relative_path + ".", cause};
  }
  folders_.Touched(entry.target_path().parent_path());
  return std::nullopt;
}

}  // namespace kov::update
