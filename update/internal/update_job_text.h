#pragma once

// Internal: the job file's reader on any stream, so that it can be fuzzed without a file.

#include <istream>
#include <optional>
#include <string>

#include "update/update_job.h"

namespace kov::update {

// ReadUpdateJob on an open stream.
std::optional<UpdateJob> ParseUpdateJob(std::istream& in, std::string& error);

}  // namespace kov::update
