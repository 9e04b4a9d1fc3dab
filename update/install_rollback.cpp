#include "update/internal/install_rollback.h"

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>

#include "update/internal/entry_state.h"
#include "update/process.h"

namespace kov::update {
namespace {

namespace fs = std::filesystem;

Failure CannotRestore(const ManifestEntry& entry, std::error_code cause) {
  return {"Cannot restore " + entry.relative_path + ".", cause};
}

// The removal must be on the disk before the journal that would redo it goes. This process's own
// program can only be moved aside.
MaybeFailure RemoveAdded(const ManifestEntry& entry, bool running, const InstallFileOps& ops) {
  std::error_code cause;
  if (QueryEntry(entry.target_path(), cause) == EntryState::Missing) return std::nullopt;
  if (!cause && running) {
    MoveRunningProgramAside(entry.target_path(), ops, cause);
  } else if (!cause) {
    cause = ops.remove_file(entry.target_path());
  }
  if (!cause) cause = ops.sync_folder(entry.target_path().parent_path());
  if (cause) return CannotRestore(entry, cause);
  return std::nullopt;
}

MaybeFailure PutOriginalBack(const ManifestEntry& entry, bool running,
                             const std::string& temporary_prefix, const InstallFileOps& ops) {
  const fs::path folder = entry.target_path().parent_path();
  if (entry.removal) {
    if (const std::error_code cause = ops.create_folders(folder)) {
      return CannotRestore(entry, cause);
    }
  }
  const fs::path temporary = FreeTemporaryName(folder, temporary_prefix);
  if (temporary.empty()) return CannotRestore(entry, {});
  std::error_code cause = ops.restore_file(entry.backup_path(), temporary);
  fs::path aside;
  if (!cause && running) aside = MoveRunningProgramAside(entry.target_path(), ops, cause);
  if (!cause) cause = ops.move_file(temporary, entry.target_path());
  if (cause && !aside.empty()) ops.rename_file(aside, entry.target_path());  // not left nameless
  // A target that is still the original is another name of its backup, and POSIX leaves two
  // names of one file as they are when one is moved over the other.
  std::error_code unreadable;
  if (cause || QueryEntry(temporary, unreadable) != EntryState::Missing) {
    ops.remove_file(temporary);
  }
  if (cause) return CannotRestore(entry, cause);
  return std::nullopt;
}

}  // namespace

MaybeFailure Rollback(const fs::path& install_dir, Replaced replaced,
                      const std::vector<fs::path>& new_folders, const InstallOptions& options,
                      const InstallFileOps& ops) {
  Report(options, "rollback start");
  MaybeFailure first;
  const auto note = [&first](MaybeFailure failure) {
    if (failure && !first) first = std::move(failure);
  };
  const std::optional<std::size_t> running = RunningProgramEntry(install_dir, replaced);
  for (std::size_t index = replaced.size(); index-- > 0;) {
    if (!replaced[index].target_existed) note(RemoveAdded(replaced[index], index == running, ops));
  }
  // One that is not empty holds what the run did not make, and stays.
  for (auto folder = new_folders.rbegin(); folder != new_folders.rend(); ++folder) {
    ops.remove_folder(*folder);
  }
  const std::string temporary_prefix =
      ".kov-update-rollback-" + std::to_string(CurrentProcessId()) + "-";
  for (std::size_t index = replaced.size(); index-- > 0;) {
    if (replaced[index].target_existed) {
      note(PutOriginalBack(replaced[index], index == running, temporary_prefix, ops));
    }
  }
  if (!first) {
    Report(options, "rollback complete");
    return std::nullopt;
  }
  ReportFailure(options, "rollback failed", first->cause);
  return Failure{"The previous files could not be restored.", first->cause};
}

}  // namespace kov::update
