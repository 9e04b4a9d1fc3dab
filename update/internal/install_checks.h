#pragma once

// Internal to the installer: the checks of a run before its first change, in the order a run
// makes them: the job, the manifest with every entry (as text and on the disk), the restart
// program, and what each target is now.

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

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

// The files the job removes, each checked as a manifest line is, as text and on the disk, and
// against the manifest: one that the update also installs (the restart program among them) or
// that is no plain file is refused; one that is not there is only counted in absent.
MaybeFailure LoadRemovals(const UpdateJob& job, const Entries& entries, Entries& removals,
                          std::size_t& absent);

// Whether each target exists, each staged file's size, and which folders the replacement will
// create (relative, parents first). What the disk shows in the way now is refused here, before
// the first change, rather than met half-way: a target that is no plain file, a file where a
// folder must be.
MaybeFailure InspectTargets(const UpdateJob& job, Entries& entries,
                            std::vector<std::string>& new_folders);

enum class TargetFault { None, Protected, Outside, ThroughLink };

// Where a target lies as the file system resolves it, for the manifest and the record of an
// interrupted run alike: protection once more, since the text check misses a protected entry
// written by another of its names (its 8.3 short name, or a link's); inside the installation; no
// link on the way. cause is set when the disk cannot answer, which is no answer to guess from.
TargetFault CheckTarget(const std::filesystem::path& target, PathsBelow& install,
                        std::error_code& cause);

}  // namespace kov::update
