// The install transaction, phase by phase; each phase has a file of its own:
//   install_checks     the job, the manifest with its entries, the restart program, the targets
//   install_space      room for the backup and the temporaries
//   install_backup     the backup copies in a marked backup folder, and their removal
//   install_replacement  temporaries, moves, verification and the durable completion
//   install_removal    the files the update drops, once every new file is in place
//   install_rollback   the way back from the backup
//   install_recovery   the installation's lock and the recovery of an interrupted run
//   install_journal    the run's record of itself, which recovery reads
//   install_file_ops   the disk-changing operations, their retries and shared file work

#include "update/installer.h"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>

#include "update/internal/entry_state.h"
#include "update/internal/install_backup.h"
#include "update/internal/install_checks.h"
#include "update/internal/install_file_ops.h"
#include "update/internal/install_journal.h"
#include "update/internal/install_recovery.h"
#include "update/internal/install_removal.h"
#include "update/internal/install_replacement.h"
#include "update/internal/install_rollback.h"
#include "update/internal/install_space.h"
#include "update/internal/utf8.h"
#include "update/path_rules.h"
#include "update/process.h"

namespace kov::update {
namespace {

namespace fs = std::filesystem;

// How a path is named in the log: relative to the job's folder that holds it.
std::string ShownPath(const UpdateJob& job, const fs::path& path) {
  for (const fs::path* root : {&job.install_dir, &job.staging_dir, &job.backup_dir}) {
    const fs::path relative = path.lexically_relative(*root);
    if (!relative.empty() && *relative.begin() != ".." && relative != ".") {
      std::string text = TryUtf8Path(relative).value_or("?");
      std::replace(text.begin(), text.end(), '\\', '/');
      return text;
    }
  }
  return TryUtf8Path(path).value_or("?");
}

// An operation that succeeded only after waiting for another program is logged, so that
// support can see scanner trouble.
InstallFileOps WithLoggedRetries(const InstallFileOps& ops, const UpdateJob& job,
                                 const InstallOptions& options) {
  return WithRetries(ops, [&job, &options](const fs::path& path, std::error_code held) {
    Report(options, "retried: " + ShownPath(job, path) + " (" + std::to_string(held.value()) + ")");
  });
}

InstallResult Ended(InstallStatus status, const Failure& failure) {
  return {status, failure.sentence};
}

// A refusal is the result's sentence alone; a check that the platform failed is also logged,
// with its code.
InstallResult Refused(const InstallOptions& options, const Failure& failure) {
  if (failure.cause) ReportFailure(options, "check failed: " + failure.sentence, failure.cause);
  return Ended(InstallStatus::Rejected, failure);
}

// Under the installation's lock, held in lock until the run ends: recovery of an interrupted
// run first.
MaybeFailure LockAndRecover(const fs::path& install_dir, const InstallOptions& options,
                            const InstallFileOps& ops, platform::InstallationLock& lock,
                            InstallStatus& status) {
  status = InstallStatus::Rejected;
  if (MaybeFailure failure = LockInstallation(install_dir, lock)) {
    ReportFailure(options, "lock failed: " + failure->sentence, failure->cause);
    return failure;
  }
  status = InstallStatus::RecoveryFailed;
  MaybeFailure failure = Recover(install_dir, options, ops);
  if (failure) ReportFailure(options, "recovery failed: " + failure->sentence, failure->cause);
  return failure;
}

// The staged update is spent once the run has an outcome that removes it; of the backup folder
// only what the run made goes. The backup copies are the only way back while the journal lives,
// so they go after it, and stay when it does.
void CloseRun(const UpdateJob& job, const BackupMade& made, const InstallFileOps& ops,
              const InstallOptions& options) {
  if (const std::error_code journal_kept = RemoveJournal(job.install_dir, ops)) return;
  RemoveBackup(job.backup_dir, made, ops, options);
  ops.remove_tree(job.staging_dir);
  RemoveEarlierImages(job.install_dir, ops);
}

// Undoes the replacement after the failure that caused it. Recovery must undo from here on too,
// also where the journal may already say complete; should that record fail, the rollback still
// runs, and only a kill in its middle would be finished instead. When not every file could be
// restored the journal stays, so that the next run tries again.
InstallResult UndoReplacement(const UpdateJob& job, const Changes& changes, const BackupMade& made,
                              const Entries& undo, const InstallOptions& options,
                              const InstallFileOps& ops, const Failure& cause,
                              InstallStatus restored, InstallStatus not_restored) {
  Record(job, changes, JournalState::RollingBack, ops);
  const MaybeFailure failure = Rollback(
      job.install_dir, undo, JoinedBelow(job.install_dir, changes.new_folders), options, ops);
  if (failure) return Ended(not_restored, *failure);
  CloseRun(job, made, ops, options);
  return Ended(restored, cause);
}

// What a rollback undoes: the entries replaced so far and the files removed so far.
Entries Undone(Replaced replaced, const Entries& removals, std::size_t removed) {
  Entries undo(replaced.begin(), replaced.end());
  undo.insert(undo.end(), removals.begin(), removals.begin() + removed);
  return undo;
}

// The checks a run makes before its first change, in that order; changes tells what the run
// would do. A refusal is logged and answered as the run's result.
std::optional<InstallResult> CheckBeforeChanging(const UpdateJob& job,
                                                 const InstallOptions& options,
                                                 const InstallFileOps& ops, Changes& changes) {
  if (MaybeFailure refused = LoadManifest(job, changes.entries)) return Refused(options, *refused);
  Report(options, "manifest entries: " + std::to_string(changes.entries.size()));
  if (MaybeFailure refused = FindRestartProgram(job, changes.entries)) {
    return Refused(options, *refused);
  }
  std::size_t absent = 0;
  if (MaybeFailure refused = LoadRemovals(job, changes.entries, changes.removals, absent)) {
    return Refused(options, *refused);
  }
  if (absent > 0) Report(options, "already absent: " + std::to_string(absent) + " files");
  if (MaybeFailure refused = InspectTargets(job, changes.entries, changes.new_folders)) {
    return Refused(options, *refused);
  }
  if (MaybeFailure short_of_space = CheckFreeSpace(job, changes, ops, options)) {
    ReportFailure(options, "space check failed: " + short_of_space->sentence,
                  short_of_space->cause);
    return Ended(InstallStatus::Rejected, *short_of_space);
  }
  return std::nullopt;
}

MaybeFailure Restart(const UpdateJob& job, const InstallOptions& options) {
  Report(options, "restart start");
  std::string error;
  if (!LaunchApplication(job.restart, job.args, job.install_dir, error, true)) {
    Report(options, "restart failed: " + error);
    return Failure{error, {}};
  }
  Report(options, "restart complete");
  return std::nullopt;
}

}  // namespace

InstallResult InstallFilesWith(const UpdateJob& job, const InstallOptions& options, bool relaunch,
                               const InstallFileOps& system_ops) {
  const InstallFileOps ops = WithLoggedRetries(system_ops, job, options);
  if (MaybeFailure refused = CheckJob(job)) return Refused(options, *refused);
  platform::InstallationLock lock;
  InstallStatus status;
  if (MaybeFailure failure = LockAndRecover(job.install_dir, options, ops, lock, status)) {
    return Ended(status, *failure);
  }
  RemoveEarlierImages(job.install_dir, ops);
  Changes changes;
  if (std::optional<InstallResult> refusal = CheckBeforeChanging(job, options, ops, changes)) {
    return *refusal;
  }

  Report(options, "backup start");
  BackupMade made{job.backup_dir, {}};
  MaybeFailure failure = BackUpTargets(job, changes, ops, made);
  if (!failure) failure = Record(job, changes, JournalState::Replacing, ops);
  if (failure) {
    // A journal that failed only to reach the disk may stand: it goes before the backup.
    ReportFailure(options, "backup failed: " + failure->sentence, failure->cause);
    CloseRun(job, made, ops, options);
    return Ended(InstallStatus::BackupFailed, *failure);
  }
  Report(options, "backup complete");

  // From the complete record on, recovery finishes the install instead of undoing it.
  Replacement replacement(job, options, ops);
  std::size_t removed = 0;
  failure = replacement.Run(changes.entries);
  if (!failure) failure = RemoveObsoleteFiles(job, changes, options, ops, removed);
  if (!failure) failure = Record(job, changes, JournalState::Complete, ops);
  if (failure) {
    ReportFailure(options, "install failed: " + failure->sentence, failure->cause);
    return UndoReplacement(job, changes, made,
                           Undone(replacement.replaced(), changes.removals, removed), options, ops,
                           *failure, InstallStatus::RolledBack, InstallStatus::RollbackFailed);
  }
  if (relaunch && (failure = Restart(job, options))) {
    return UndoReplacement(job, changes, made,
                           Undone(replacement.replaced(), changes.removals, removed), options, ops,
                           *failure, InstallStatus::RestartFailedRolledBack,
                           InstallStatus::RestartFailedRollbackFailed);
  }
  CloseRun(job, made, ops, options);
  return {InstallStatus::Installed, {}};
}

InstallResult CheckInstallFiles(const UpdateJob& job, const InstallOptions& options) {
  // Only the volumes' free space is asked of these.
  const InstallFileOps ops = SystemInstallFileOps();
  if (MaybeFailure refused = CheckJob(job)) return Refused(options, *refused);
  if (MaybeFailure failure = CheckRecovery(job.install_dir, options)) {
    ReportFailure(options, "recovery failed: " + failure->sentence, failure->cause);
    return Ended(InstallStatus::RecoveryFailed, *failure);
  }
  Changes changes;
  if (std::optional<InstallResult> refusal = CheckBeforeChanging(job, options, ops, changes)) {
    return *refusal;
  }
  return {InstallStatus::Installed, {}};
}

InstallResult InstallFiles(const UpdateJob& job, const InstallOptions& options, bool relaunch) {
  return InstallFilesWith(job, options, relaunch, SystemInstallFileOps());
}

bool ValidateInstallJob(const UpdateJob& job, std::string& error) {
  error.clear();
  const MaybeFailure refused = CheckJob(job);
  if (refused) error = refused->sentence;
  return !refused;
}

bool IsUsableJobLog(const UpdateJob& job) {
  return platform::IsAbsoluteJobPath(job.log) && !PathIsWithin(job.log, job.install_dir);
}

bool IsInterruptedUpdatePending(const fs::path& install_dir) {
  std::error_code unreadable;
  return QueryEntry(JournalPath(install_dir), unreadable) != EntryState::Missing;
}

bool RecoverInterruptedUpdate(const fs::path& install_dir,
                              const std::function<void(std::string_view)>& log,
                              std::string& error) {
  InstallOptions options;
  options.log = log;
  const InstallFileOps ops = SystemInstallFileOps();
  platform::InstallationLock lock;
  InstallStatus status;
  const MaybeFailure failure = LockAndRecover(install_dir, options, ops, lock, status);
  if (failure) error = failure->sentence;
  return !failure;
}

}  // namespace kov::update
