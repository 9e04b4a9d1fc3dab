#pragma once

// Internal: what lies at a path, the one query behind IsRegularFile and the installer's looks at
// its targets, backups and temporary names.

#include <filesystem>
#include <system_error>

namespace kov::update {

enum class EntryState { Missing, Unknown, RegularFile, Other };

// Asked without following a link at the path's end: a link or junction is never a regular file
// here, whatever it points to. cause is set for Unknown.
EntryState QueryEntry(const std::filesystem::path& path, std::error_code& cause);

}  // namespace kov::update
