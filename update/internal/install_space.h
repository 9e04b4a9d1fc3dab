#pragma once

// Internal to the installer: whether the volumes hold what a run will write, asked once every
// check has passed and before the first change.

#include "update/internal/install_file_ops.h"
#include "update/internal/install_run.h"
#include "update/update_job.h"

namespace kov::update {

// The backup copies (of replaced and removed files) need room beside the backup, each new file a
// temporary beside its target:
// at most the whole update at once, since a replaced file's old blocks are only freed at its
// move. Refused when a volume clearly lacks it, with a log line of the figures.
MaybeFailure CheckFreeSpace(const UpdateJob& job, const Changes& changes, const InstallFileOps& ops,
                            const InstallOptions& options);

}  // namespace kov::update
