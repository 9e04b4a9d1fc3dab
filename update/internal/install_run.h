#pragma once

// Internal to the installer: what the phases of one run share. Each phase answers a
// MaybeFailure: nothing when it succeeded, else the sentence of the run's result and, when a file
// operation failed, the platform's code, which the log shows on a line of its own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "update/installer.h"
#include "update/update_job.h"

namespace kov::update {

// One file of the update. Its three places are kept as plain text: a path object also holds
// each of its elements apart, several times the memory, and a manifest may list ten thousand.
struct ManifestEntry {
  std::string relative_path;
  std::filesystem::path::string_type staged;
  std::filesystem::path::string_type target;
  std::filesystem::path::string_type backup;
  bool target_existed = false;
  bool removal = false;  // a file the update removes: it has no staged file
  std::uintmax_t staged_size = 0;

  std::filesystem::path staged_path() const { return staged; }
  std::filesystem::path target_path() const { return target; }
  std::filesystem::path backup_path() const { return backup; }
};

using Entries = std::vector<ManifestEntry>;
// The entries replaced so far: always the first ones of the manifest, in order, so a view of
// them is kept instead of a second copy of every path.
using Replaced = std::span<const ManifestEntry>;

// What a run changes: its entries in manifest order, the files it removes, and the folders it
// creates for its entries (relative, parents first).
struct Changes {
  Entries entries;
  Entries removals;
  std::vector<std::string> new_folders;
};

struct Failure {
  std::string sentence;
  std::error_code cause;
};
using MaybeFailure = std::optional<Failure>;

// Relative paths that the rules accepted, each joined below root.
inline std::vector<std::filesystem::path> JoinedBelow(const std::filesystem::path& root,
                                                      const std::vector<std::string>& relative) {
  std::vector<std::filesystem::path> joined;
  for (const std::string& path : relative) joined.push_back(root / PathFromUtf8(path));
  return joined;
}

inline Failure CannotInspect(std::string_view relative_path, std::error_code cause) {
  return {"Cannot inspect " + std::string(relative_path) + ".", cause};
}

inline void Report(const InstallOptions& options, std::string_view line) {
  if (options.log) options.log(line);
}

// A failure line of the log, followed by the platform's code when there is one.
inline void ReportFailure(const InstallOptions& options, std::string_view line,
                          std::error_code cause) {
  Report(options, line);
  if (cause) Report(options, "system error: " + std::to_string(cause.value()));
}

}  // namespace kov::update
