#pragma once

// Internal to the installer: the backup of every target an update replaces, and the removal of
// what the backup made.

#include <filesystem>
#include <vector>

#include "update/internal/install_file_ops.h"
#include "update/internal/install_run.h"
#include "update/update_job.h"

namespace kov::update {

// What the backup put into the backup folder, which may hold other things too: the files it
// wrote (the mark, each copy, one it failed to finish) and the highest folder it created on the
// way there, or the backup folder itself.
struct BackupMade {
  std::filesystem::path top;
  std::vector<std::filesystem::path> files;
};

// Keeps every existing target and every file to remove at its backup path, the backup folder marked
// as the installation's, and brings them to the disk: no target may be replaced while its only
// other copy could still be lost to a power cut. made tells what it wrote, also after a failure.
MaybeFailure BackUpTargets(const UpdateJob& job, const Changes& changes, const InstallFileOps& ops,
                           BackupMade& made);

// Removes what the backup made and the folders it leaves empty; anything else stays, and the
// log says so.
void RemoveBackup(const std::filesystem::path& backup_dir, const BackupMade& made,
                  const InstallFileOps& ops, const InstallOptions& options);

}  // namespace kov::update
