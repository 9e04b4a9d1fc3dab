#pragma once

// Internal to the installer: the checks of a run before its first change, in the order a run
// makes them: the job, the manifest with every entry (as text and on the disk), the restart
// program, and what each target is now.

#include <system_error>

#include "update/internal/install_run.h"
#include "update/path_rules.h"
#include "update/update_job.h"

namespace kov::update {

// The job record itself: a launcher process, absolute paths, existing folders apart from each
// other, nothing written into the installation, the manifest there, the restart program inside.
MaybeFailure CheckJob(const UpdateJob& job);

// Reads the manifest into entries, each checked as text and on the disk; the first line that
// fails ends the reading.
MaybeFailure LoadManifest(const UpdateJob& job, Entries& entries);

// The restart program must be one of the entries, by its name or as the file system resolves
// both.
MaybeFailure FindRestartProgram(const UpdateJob& job, const Entries& entries);

// Whether each target exists, and each staged file's size.
MaybeFailure InspectTargets(Entries& entries);

enum class TargetFault { None, Protected, Outside, ThroughLink };

// Where a target lies as the file system resolves it, for the manifest and the record of an
// interrupted run alike: protection once more, since the text check misses a protected entry
// written by another of its names (its 8.3 short name, or a link's); inside the installation; no
// link on the way. cause is set when the disk cannot answer, which is no answer to guess from.
TargetFault CheckTarget(const ManifestEntry& entry, PathsBelow& install, std::error_code& cause);

}  // namespace kov::update
