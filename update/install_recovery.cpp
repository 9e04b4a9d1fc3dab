#include "update/internal/install_recovery.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "update/internal/entry_state.h"
#include "update/internal/install_backup.h"
#include "update/internal/install_checks.h"
#include "update/internal/install_journal.h"
#include "update/internal/install_rollback.h"
#include "update/internal/path_rules_platform.h"
#include "update/path_rules.h"
#include "update/process.h"
#include "update/update_job.h"

namespace kov::update {
namespace {

namespace fs = std::filesystem;

// A helper that still holds the installation is given as long as the launcher is.
constexpr std::chrono::milliseconds kLockWait{120000};
constexpr std::chrono::milliseconds kLockPoll{50};

constexpr std::string_view kCannotCleanUp = "Cannot clean up after the interrupted update.";

// Every folder that can hold a temporary of the interrupted run: those of its targets.
std::set<fs::path> FoldersOf(const fs::path& install_dir, const Entries& entries) {
  std::set<fs::path> folders{install_dir};
  for (const ManifestEntry& entry : entries) folders.insert(entry.target_path().parent_path());
  return folders;
}

// The journal and the lock are the only names of the helper that are no temporaries.
bool IsLeftoverTemporary(const fs::path& item, const fs::path& install_dir) {
  std::error_code unreadable;
  const fs::path name = item.filename();
  return IsReservedFileName(name) && name != JournalPath(install_dir).filename() &&
         name != LockPath(install_dir).filename() &&
         QueryEntry(item, unreadable) == EntryState::RegularFile;
}

// Nobody else works on the installation while the lock is held, so every temporary name of
// the helper in these folders is a leftover of a killed run.
std::error_code RemoveTemporaries(const fs::path& install_dir, const Entries& entries,
                                  const InstallFileOps& ops) {
  for (const fs::path& folder : FoldersOf(install_dir, entries)) {
    std::vector<fs::path> leftovers;
    std::error_code ec;
    for (fs::directory_iterator it(platform::SystemPath(folder), ec), end; !ec && it != end;
         it.increment(ec)) {
      const fs::path item = folder / it->path().filename();
      if (IsLeftoverTemporary(item, install_dir)) leftovers.push_back(item);
    }
    for (const fs::path& leftover : leftovers) {
      if (const std::error_code cause = ops.remove_file(leftover)) return cause;
    }
    if (!leftovers.empty()) {
      if (const std::error_code cause = ops.sync_folder(folder)) return cause;
    }
  }
  return {};
}

Entries EntriesOf(const fs::path& install_dir, const Journal& journal) {
  Entries entries;
  for (const JournalEntry& recorded : journal.entries) {
    const fs::path relative = PathFromUtf8(recorded.relative_path);  // the record's rules held it
    entries.push_back({.relative_path = recorded.relative_path,
                       .staged = {},
                       .target = (install_dir / relative).native(),
                       .backup = (journal.backup_dir / relative).native(),
                       .target_existed = recorded.kind != EntryKind::Added,
                       .removal = recorded.kind == EntryKind::Removed});
  }
  return entries;
}

// A run killed while it wrote its first journal leaves only the journal's temporary file, a
// plain file; anything else under that name is not the helper's to remove.
MaybeFailure RemoveUnpublishedJournal(const fs::path& install_dir, const InstallFileOps& ops) {
  const fs::path temporary = JournalTemporaryPath(install_dir);
  std::error_code cause;
  const EntryState state = QueryEntry(temporary, cause);
  if (state == EntryState::Missing) return std::nullopt;
  if (state == EntryState::RegularFile) cause = ops.remove_file(temporary);
  if (state == EntryState::RegularFile && !cause) return std::nullopt;
  return Failure{std::string(kCannotCleanUp), cause};
}

// A backup folder a run could have recorded: as the file system resolves it (so no link on the
// way), and apart from the installation.
bool IsUsableBackupFolder(const fs::path& backup_dir, const fs::path& install_dir,
                          std::error_code& cause) {
  const fs::path resolved = ResolvedPath(backup_dir, cause);
  if (cause || !platform::SamePath(resolved, backup_dir)) return false;
  const bool apart = !PathIsWithin(backup_dir, install_dir, cause) &&
                     !PathIsWithin(install_dir, backup_dir, cause);
  return apart && !cause;
}

// A copy the rollback may read and the clean-up remove: a plain file reached without a link, or
// none at all, whose restore then fails like any other that cannot be done.
bool IsUsableBackupCopy(const fs::path& copy, PathsBelow& backup, std::error_code& cause) {
  const EntryState state = QueryEntry(copy, cause);
  return (state == EntryState::Missing || state == EntryState::RegularFile) &&
         !backup.HasReparseAncestor(copy);
}

// The record is held to the manifest's rules on the disk too, before recovery changes anything:
// every target where the manifest's checks would put it, and the backup it restores from where
// a run would have made it.
MaybeFailure CheckRecordOnDisk(const fs::path& install_dir, const Journal& journal,
                               const Entries& entries) {
  const fs::path& backup_dir = journal.backup_dir;
  std::error_code cause;
  if (!IsUsableBackupFolder(backup_dir, install_dir, cause)) {
    return Failure{std::string(kForbiddenBackupFolder), cause};
  }
  PathsBelow install(install_dir);
  PathsBelow backup(backup_dir);
  const auto check_target = [&](const fs::path& target, const std::string& relative_path) {
    const bool forbidden = CheckTarget(target, install, cause) != TargetFault::None;
    if (forbidden) return MaybeFailure(Failure{ForbiddenEntrySentence(relative_path), {}});
    if (cause) return MaybeFailure(CannotInspect(relative_path, cause));
    return MaybeFailure();
  };
  for (const ManifestEntry& entry : entries) {
    if (MaybeFailure refused = check_target(entry.target_path(), entry.relative_path)) {
      return refused;
    }
    if (entry.target_existed && !IsUsableBackupCopy(entry.backup_path(), backup, cause)) {
      return Failure{std::string(kForbiddenBackupFolder), cause};
    }
  }
  for (const std::string& folder : journal.new_folders) {
    if (MaybeFailure refused = check_target(install_dir / PathFromUtf8(folder), folder)) {
      return refused;
    }
  }
  return std::nullopt;
}

// The recorded run's backup copies, when the backup folder carries this installation's mark;
// nothing otherwise, since the record alone cannot show whose they are.
BackupMade RecordedBackup(const fs::path& install_dir, const fs::path& backup_dir,
                          const Entries& entries) {
  BackupMade made{backup_dir, {}};
  if (!IsBackupMarkedFor(backup_dir, install_dir)) return made;
  made.files.push_back(BackupMarkPath(backup_dir));
  for (const ManifestEntry& entry : entries) {
    if (entry.target_existed) made.files.push_back(entry.backup_path());
  }
  return made;
}

}  // namespace

MaybeFailure CheckRecovery(const fs::path& install_dir, const InstallOptions& options) {
  Journal journal;
  Failure failure;
  const JournalFound found = ReadJournal(install_dir, journal, failure.sentence, failure.cause);
  if (found == JournalFound::None) return std::nullopt;
  Report(options, "recovery pending");
  if (found == JournalFound::Damaged) return failure;
  return CheckRecordOnDisk(install_dir, journal, EntriesOf(install_dir, journal));
}

void RemoveEarlierImages(const fs::path& install_dir, const InstallFileOps& ops) {
  const fs::path folder = CurrentExecutablePath().parent_path();
  if (!PathIsWithin(folder, install_dir)) return;
  std::error_code ec;
  for (fs::directory_iterator it(platform::SystemPath(folder), ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path image = folder / it->path().filename();
    std::error_code unreadable;
    const bool earlier = it->path().filename().native().starts_with(
                             fs::path(std::string(kRunningImagePrefix)).native()) &&
                         QueryEntry(image, unreadable) == EntryState::RegularFile;
    if (earlier) ops.remove_file(image);
  }
}

MaybeFailure LockInstallation(const fs::path& install_dir, platform::InstallationLock& lock) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    std::error_code cause;
    lock = platform::TryLockInstallation(LockPath(install_dir), cause);
    if (lock) return std::nullopt;
    if (cause) return Failure{"Cannot lock the installation for the update.", cause};
    if (std::chrono::steady_clock::now() >= deadline) {
      return Failure{"Another update of this installation did not finish in time.", {}};
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

MaybeFailure Recover(const fs::path& install_dir, const InstallOptions& options,
                     const InstallFileOps& ops) {
  Journal journal;
  Failure failure;
  const JournalFound found = ReadJournal(install_dir, journal, failure.sentence, failure.cause);
  if (found == JournalFound::None) return RemoveUnpublishedJournal(install_dir, ops);
  Report(options, "recovery start");
  if (found == JournalFound::Damaged) return failure;
  const Entries entries = EntriesOf(install_dir, journal);
  if (MaybeFailure refused = CheckRecordOnDisk(install_dir, journal, entries)) return refused;
  // The temporaries go first: they hold room that putting the originals back may need.
  if (const std::error_code cause = RemoveTemporaries(install_dir, entries, ops)) {
    return Failure{std::string(kCannotCleanUp), cause};
  }
  if (journal.state != JournalState::Complete) {
    const MaybeFailure not_restored =
        Rollback(install_dir, entries, JoinedBelow(install_dir, journal.new_folders), options, ops);
    if (not_restored) return not_restored;
  }
  if (const std::error_code cause = RemoveJournal(install_dir, ops)) {
    return Failure{std::string(kCannotCleanUp), cause};
  }
  RemoveBackup(journal.backup_dir, RecordedBackup(install_dir, journal.backup_dir, entries), ops,
               options);
  Report(options, "recovery complete");
  return std::nullopt;
}

}  // namespace kov::update
