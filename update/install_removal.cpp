#include "update/internal/install_removal.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "update/path_rules.h"

namespace kov::update {
namespace {

namespace fs = std::filesystem;

// The folders above a relative path, nearest first.
std::vector<std::string> FoldersAbove(const std::string& relative_path) {
  std::vector<std::string> folders;
  for (std::size_t slash = relative_path.rfind('/'); slash != std::string::npos;
       slash = slash == 0 ? std::string::npos : relative_path.rfind('/', slash - 1)) {
    folders.push_back(relative_path.substr(0, slash));
  }
  return folders;
}

// The folders a removal may leave empty and the update may then remove, deepest first: never one
// the manifest installs into or a protected one.
std::vector<std::string> FoldersToTry(const Changes& changes) {
  std::set<std::string> kept;
  for (const ManifestEntry& entry : changes.entries) {
    for (std::string& folder : FoldersAbove(entry.relative_path)) kept.insert(std::move(folder));
  }
  std::set<std::string> candidates;
  for (const ManifestEntry& removal : changes.removals) {
    for (std::string& folder : FoldersAbove(removal.relative_path)) {
      if (!kept.contains(folder) && !IsProtectedRelativePath(folder)) {
        candidates.insert(std::move(folder));
      }
    }
  }
  std::vector<std::string> deepest_first(candidates.begin(), candidates.end());
  std::sort(deepest_first.begin(), deepest_first.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return deepest_first;
}

}  // namespace

MaybeFailure RemoveObsoleteFiles(const UpdateJob& job, const Changes& changes,
                                 const InstallOptions& options, const InstallFileOps& ops,
                                 std::size_t& removed) {
  if (changes.removals.empty()) return std::nullopt;
  Report(options, "removing " + std::to_string(changes.removals.size()) + " files");
  std::set<fs::path> touched;  // the folders whose entries changed, each synced once
  for (const ManifestEntry& removal : changes.removals) {
    if (const std::error_code cause = ops.remove_file(removal.target_path())) {
      return Failure{"Cannot remove " + removal.relative_path + ".", cause};
    }
    ++removed;
    touched.insert(removal.target_path().parent_path());
  }
  for (const fs::path& folder : JoinedBelow(job.install_dir, FoldersToTry(changes))) {
    if (ops.remove_folder(folder)) continue;  // one that is not empty holds what stays
    touched.erase(folder);
    touched.insert(folder.parent_path());
  }
  for (const fs::path& folder : touched) {
    if (const std::error_code cause = ops.sync_folder(folder)) {
      return Failure{"Cannot write the removals to disk.", cause};
    }
  }
  Report(options, "removal complete");
  return std::nullopt;
}

}  // namespace kov::update
