#pragma once

// Internal to the installer: the undoing of a replacement, after a failure of the run or of the
// restart, and by the recovery of an interrupted run.

#include <filesystem>
#include <vector>

#include "update/internal/install_file_ops.h"
#include "update/internal/install_run.h"

namespace kov::update {

// Brings back what the replaced entries (removals among them) held before, as far as it can: first
// it removes what the run added (the added files, the last first, then new_folders, the folders it
// created, deepest first once they are empty), which frees room on a disk that filled up; then
// it puts every original back, the last first, as a second name of its backup copy where the
// volume allows (no room needed), else as a copy, through a temporary and one durable move, a
// removed file's folder made again where the removal took it. Fails with "The previous files
// could not be restored." and the first code when any file stays undone. The program of this
// process, when it is one of them, is moved aside first (see MoveRunningProgramAside).
MaybeFailure Rollback(const std::filesystem::path& install_dir, Replaced replaced,
                      const std::vector<std::filesystem::path>& new_folders,
                      const InstallOptions& options, const InstallFileOps& ops);

}  // namespace kov::update
