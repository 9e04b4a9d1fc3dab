#include "update/internal/install_rollback.h"

#include <string>
#include <system_error>

#include "update/internal/entry_state.h"
#include "update/process.h"

namespace kov::update {
namespace {

namespace fs = std::filesystem;

// Puts the entry's previous state back.
MaybeFailure UndoEntry(const ManifestEntry& entry, const std::string& temporary_prefix,
                       const InstallFileOps& ops) {
  const Failure cannot{"Cannot restore " + entry.relative_path + ".", {}};
  std::error_code cause;
  if (!entry.target_existed) {
    // The removal must be on the disk before the journal that would redo it goes.
    if (QueryEntry(entry.target_path(), cause) == EntryState::Missing) return std::nullopt;
    if (!cause) cause = ops.remove_file(entry.target_path());
    if (!cause) cause = ops.sync_folder(entry.target_path().parent_path());
    if (!cause) return std::nullopt;
    return Failure{cannot.sentence, cause};
  }
  const fs::path temporary = FreeTemporaryName(entry.target_path().parent_path(), temporary_prefix);
  if (temporary.empty()) return cannot;
  if ((cause = WriteTemporary(entry.backup_path(), temporary, ops))) {
    return Failure{cannot.sentence, cause};
  }
  if ((cause = ops.move_file(temporary, entry.target_path()))) {
    ops.remove_file(temporary);
    return Failure{cannot.sentence, cause};
  }
  return std::nullopt;
}

}  // namespace

MaybeFailure Rollback(Replaced replaced, const InstallOptions& options, const InstallFileOps& ops) {
  Report(options, "rollback start");
  const std::string temporary_prefix =
      ".kov-update-rollback-" + std::to_string(CurrentProcessId()) + "-";
  bool restored = true;
  std::error_code first_cause;
  for (auto entry = replaced.rbegin(); entry != replaced.rend(); ++entry) {
    const MaybeFailure failure = UndoEntry(*entry, temporary_prefix, ops);
    if (!failure) continue;
    if (restored) first_cause = failure->cause;
    restored = false;
  }
  if (restored) {
    Report(options, "rollback complete");
    return std::nullopt;
  }
  ReportFailure(options, "rollback failed", first_cause);
  return Failure{"The previous files could not be restored.", first_cause};
}

}  // namespace kov::update
