#pragma once

// Internal to the installer: the undoing of a replacement, after a failure of the run or of the
// restart, and by the recovery of an interrupted run.

#include "update/internal/install_file_ops.h"
#include "update/internal/install_run.h"

namespace kov::update {

// Puts every replaced entry's previous state back that it can, the last replaced first: an
// original from its backup copy through a temporary and one durable move, an added file
// removed. Fails with "The previous files could not be restored." and the first code when any
// entry could not be undone.
MaybeFailure Rollback(Replaced replaced, const InstallOptions& options, const InstallFileOps& ops);

}  // namespace kov::update
