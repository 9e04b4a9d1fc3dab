/*
 * Copies each installed file that an update will overwrite or remove into the backup folder, and
 * can delete that backup again. BackUpTargets walks the entries and then the removals. The first
 * existing target creates the folder and writes a mark derived from the installation folder.
 * BackupMade records the topmost folder this run created and every file it listed, so RemoveBackup
 * deletes exactly those. FolderSyncs remembers the folders it created so their parents are synced
 * once, after the copies are flushed.
 */
#include "update/internal/install_backup.h"

#include <optional>
#include <string>
#include <system_error>

#include "update/internal/entry_state.h"
#include "update/internal/install_journal.h"
#include "update/internal/utf8.h"

namespace kov::update {
namespace {

namespace fs = std::filesystem;

// Creates the backup folder with the missing folders above it and marks it as this
// installation's, before its first copy.
MaybeFailure MarkBackupFolder(const UpdateJob& job, const InstallFileOps& ops, FolderSyncs& folders,
                              BackupMade& made) {
  const fs::path existing = ExistingFolderOf(job.backup_dir);
  // When backup_dir is missing, made.top becomes the first missing folder below its nearest
  // present ancestor. For example, with /data present, /data/upd/bak gives /data/upd, so removal
  // can reach the highest folder this run creates.
  if (existing != job.backup_dir) {
    made.top = existing / *job.backup_dir.lexically_relative(existing).begin();
  }
  Failure failure{"Cannot create the update backup folder.", {}};
  const std::optional<std::string> mark = BackupMarkText(job.install_dir);
  // A missing mark text is refused with the same sentence and no cause. The folder is only created
  // once the mark exists.
  if (!mark || (failure.cause = folders.Create(job.backup_dir, ops))) return failure;
  // The mark is listed before it is written, so a partial write is deleted along with the rest.
  made.files.push_back(BackupMarkPath(job.backup_dir));
  if ((failure.cause = ops.write_file(made.files.back(), *mark))) return failure;
  return std::nullopt;
}

// Keeps an existing target at its backup path; a new file needs none.
MaybeFailure BackUpTarget(const ManifestEntry& entry, const UpdateJob& job,
                          const InstallFileOps& ops, FolderSyncs& folders, BackupMade& made) {
  std::error_code cause;
  // Anything other than a plain file or nothing stops the whole backup. When the state could not
  // be read, the failure carries the inspection error.
  switch (QueryEntry(entry.target_path(), cause)) {
    case EntryState::Missing:
      return std::nullopt;
    case EntryState::Unknown:
      return CannotInspect(entry.relative_path, cause);
    case EntryState::Other:
      return Failure{"The installation has an unexpected file at " + entry.relative_path + ".", {}};
    case EntryState::RegularFile:
      break;
  }
  // An empty list means nothing has been backed up yet, so the folder and its mark arrive with the
  // first existing target. An update that only adds files leaves no backup folder.
  if (made.files.empty()) {
    if (MaybeFailure failure = MarkBackupFolder(job, ops, folders, made)) return failure;
  }
  // FolderSyncs skips folders it already created, so entries in the same folder share one
  // creation.
  if ((cause = folders.Create(entry.backup_path().parent_path(), ops))) {
    return Failure{"Cannot create the update backup folder.", cause};
  }
  // Counted before it is tried: a copy that fails half-way is the run's to remove too.
  made.files.push_back(entry.backup_path());
  if ((cause = ops.back_up_file(entry.target_path(), entry.backup_path()))) {
    return Failure{"Cannot back up " + entry.relative_path + ".", cause};
  }
  return std::nullopt;
}

}  // namespace

MaybeFailure BackUpTargets(const UpdateJob& job, const Changes& changes, const InstallFileOps& ops,
                           BackupMade& made) {
  FolderSyncs folders;
  // Entries come before removals; both lose their current file during the update.
  for (const Entries* entries : {&changes.entries, &changes.removals}) {
    for (const ManifestEntry& entry : *entries) {
      if (MaybeFailure failure = BackUpTarget(entry, job, ops, folders, made)) return failure;
    }
  }
  if (made.files.empty()) return std::nullopt;
  // Files are flushed first, and folders are synced only if that succeeded. The first error from
  // either becomes the cause.
  std::error_code cause = ops.sync_files(job.backup_dir, made.files);
  if (!cause) cause = folders.Sync(ops);
  if (cause) return Failure{"The update backup could not be written to disk.", cause};
  return std::nullopt;
}

void RemoveBackup(const fs::path& backup_dir, const BackupMade& made, const InstallFileOps& ops,
                  const InstallOptions& options) {
  // Only listed files are deleted, then the folders up to made.top that are left empty.
  if (!made.files.empty()) ops.remove_backup(made.top, made.files);
  std::error_code unreadable;
  // Any entry left at the folder, including one whose state could not be read, is logged rather
  // than treated as a failure.
  if (QueryEntry(backup_dir, unreadable) != EntryState::Missing) {
    Report(options, "backup folder kept: " + TryUtf8Path(backup_dir).value_or("?"));
  }
}

}  // namespace kov::update
