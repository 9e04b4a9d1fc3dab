#pragma once

// Internal to the installer: the installation's lock, and the recovery of an interrupted run
// under it before anything else.

#include <filesystem>

#include "update/internal/install_file_ops.h"
#include "update/internal/install_run.h"
#include "update/internal/installer_platform.h"

namespace kov::update {

// Waits up to two minutes for a helper that still holds the installation.
MaybeFailure LockInstallation(const std::filesystem::path& install_dir,
                              platform::InstallationLock& lock);

// Finishes the business of an interrupted run, if the installation has one: an unfinished
// replacement or rollback is undone from the backup copies, a finished install only cleaned up.
// The record is held to the manifest's rules before anything changes, and the backup copies
// stay until the record is gone.
MaybeFailure Recover(const std::filesystem::path& install_dir, const InstallOptions& options,
                     const InstallFileOps& ops);

// Whether the recovery of the installation's record, if it has one, would go ahead: the record
// read and checked, nothing changed.
MaybeFailure CheckRecovery(const std::filesystem::path& install_dir, const InstallOptions& options);

// Removes the programs that helpers run from the installation moved aside to replace themselves,
// beside this one's, where they have ended; one that still runs stays for a later run.
void RemoveEarlierImages(const std::filesystem::path& install_dir, const InstallFileOps& ops);

}  // namespace kov::update
