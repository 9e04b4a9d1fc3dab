#pragma once

// Internal to the installer: the removal of the files the update drops, once every new file is
// in place and verified.

#include <cstddef>

#include "update/internal/install_file_ops.h"
#include "update/internal/install_run.h"
#include "update/update_job.h"

namespace kov::update {

// Removes every file of changes.removals, then the folders this leaves empty, deepest first,
// except the installation itself, protected folders and those the manifest installs into, and
// brings the removals to the disk. removed counts the files gone so far, for a rollback.
MaybeFailure RemoveObsoleteFiles(const UpdateJob& job, const Changes& changes,
                                 const InstallOptions& options, const InstallFileOps& ops,
                                 std::size_t& removed);

}  // namespace kov::update
