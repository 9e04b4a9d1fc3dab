/*
 * Supplies the file operations an install uses, and helpers around them. SystemInstallFileOps
 * binds the operations to the platform layer and this file's removers. WithRetries wraps every
 * operation but is_transient in a loop that retries transient failures with growing waits, and
 * logs a failure that a later try overcame. RemoveTree and RemoveFilesUpTo delete files in
 * parallel through ForEachAtOnce, then their folders. FolderSyncs records parents of created
 * folders for a later Sync, and the other helpers pick free temporary names, locate or move aside
 * the running program, and compare files by SHA-256.
 */
#include "update/internal/install_file_ops.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>
#include <tuple>
#include <utility>

#include "update/internal/at_once.h"
#include "update/internal/entry_state.h"
#include "update/internal/install_journal.h"  // the reserved names
#include "update/internal/path_rules_platform.h"
#include "update/path_rules.h"
#include "update/process.h"
#include "update/sha256.h"

namespace kov::update {
namespace {

namespace fs = std::filesystem;

// FreeTemporaryName tries names numbered 0 to 99, then gives up.
constexpr int kTemporaryNameAttempts = 100;

constexpr std::chrono::milliseconds kFirstRetryWait{20};
constexpr std::chrono::milliseconds kLongestRetryWait{400};
// Waits run 20, 40, 80, 160, 320, then 400 ms each. Retrying stops once 2000 ms have been waited:
// after eight waits total 1820 ms, a ninth makes 2220, so at most ten tries are made.
constexpr std::chrono::milliseconds kRetryBudget{2000};

using Reporter = std::function<void(const fs::path&, std::error_code)>;

// subject: the argument that names the file in the log line.
template <std::size_t subject, class... Paths>
std::function<std::error_code(Paths...)> Retrying(std::function<std::error_code(Paths...)> op,
                                                  const InstallFileOps& ops,
                                                  const Reporter& report) {
  // is_transient is captured by value. When it is empty, every failure returns at once without a
  // retry.
  return [op = std::move(op), is_transient = ops.is_transient, report](Paths... paths) {
    std::chrono::milliseconds wait = kFirstRetryWait;
    std::chrono::milliseconds waited{0};
    std::error_code held;
    for (;;) {
      const std::error_code failed = op(paths...);
      if (!failed) {
        // Only a success after at least one transient failure is logged, with the last failure and
        // the path at argument index subject.
        if (held) report(std::get<subject>(std::tie(paths...)), held);
        return failed;
      }
      if (!is_transient || !is_transient(failed) || waited >= kRetryBudget) return failed;
      held = failed;
      std::this_thread::sleep_for(wait);
      waited += wait;
      wait = std::min(2 * wait, kLongestRetryWait);
    }
  };
}

// Adds the folders from file's own up to top, when file lies below top.
void AddFoldersUpTo(const fs::path& top, const fs::path& file, std::set<fs::path>& folders) {
  std::vector<fs::path> chain;
  fs::path folder = file.parent_path();
  // Walks up while the path is longer than top and not a root. Folders are kept only if the walk
  // lands exactly on top, so a file outside top adds nothing.
  while (folder.native().size() > top.native().size() && folder != folder.parent_path()) {
    chain.push_back(folder);
    folder = folder.parent_path();
  }
  if (folder == top) folders.insert(chain.begin(), chain.end());
}

}  // namespace

// remove_tree and remove_backup use this file's own removers; the other operations come from the
// platform layer.
InstallFileOps SystemInstallFileOps() {
  return {.copy_file = platform::CopyFileOver,
          .flush_file = platform::FlushFile,
          .move_file = platform::MoveFileDurably,
          .sync_files = platform::SyncFiles,
          .remove_file = platform::RemoveFile,
          .create_folders = platform::CreateFolders,
          .remove_tree = RemoveTree,
          .is_transient = platform::IsTransientFileError,
          .write_file = platform::WriteNewFile,
          .sync_folder = platform::SyncFolder,
          .volume_space = platform::QueryVolumeSpace,
          .rename_file = platform::RenameFile,
          .back_up_file = platform::BackUpFile,
          .remove_backup = RemoveFilesUpTo,
          .restore_file = platform::LinkOrCopyFile,
          .remove_folder = platform::RemoveFolder};
}

// Each wrapper holds the unwrapped operation from ops, so retries never nest. is_transient is left
// as it was.
InstallFileOps WithRetries(const InstallFileOps& ops, Reporter report) {
  InstallFileOps retrying = ops;
  // The template argument picks the logged path: the second for move_file and rename_file, the
  // first everywhere else.
  retrying.copy_file = Retrying<0>(ops.copy_file, ops, report);
  retrying.flush_file = Retrying<0>(ops.flush_file, ops, report);
  retrying.move_file = Retrying<1>(ops.move_file, ops, report);
  retrying.sync_files = Retrying<0>(ops.sync_files, ops, report);
  retrying.remove_file = Retrying<0>(ops.remove_file, ops, report);
  retrying.create_folders = Retrying<0>(ops.create_folders, ops, report);
  retrying.remove_tree = Retrying<0>(ops.remove_tree, ops, report);
  retrying.write_file = Retrying<0>(ops.write_file, ops, report);
  retrying.sync_folder = Retrying<0>(ops.sync_folder, ops, report);
  retrying.rename_file = Retrying<1>(ops.rename_file, ops, report);
  retrying.remove_backup = Retrying<0>(ops.remove_backup, ops, report);
  retrying.back_up_file = Retrying<0>(ops.back_up_file, ops, report);
  retrying.volume_space = Retrying<0>(ops.volume_space, ops, report);
  retrying.restore_file = Retrying<0>(ops.restore_file, ops, report);
  retrying.remove_folder = Retrying<0>(ops.remove_folder, ops, report);
  return retrying;
}

// The files go at once, then the folders, each after what it held.
std::error_code RemoveTree(const fs::path& folder) {
  std::vector<fs::path> folders, rest;
  std::error_code cause = platform::ListTree(folder, folders, rest);
  // A failure stops the rest, so no folder is removed after a file failed to go.
  if (!cause) cause = ForEachAtOnce(rest, platform::RemoveFile);
  for (auto it = folders.rbegin(); !cause && it != folders.rend(); ++it) {
    cause = platform::RemoveFolder(*it);
  }
  return cause;
}

std::error_code RemoveFilesUpTo(const fs::path& top, const std::vector<fs::path>& files) {
  // File failures are returned but do not stop folder removal. Folder errors are dropped, so a
  // folder still holding something simply stays.
  const std::error_code cause = ForEachAtOnce(files, platform::RemoveFile);
  std::set<fs::path> folders{top};
  for (const fs::path& file : files) AddFoldersUpTo(top, file, folders);
  std::vector<fs::path> deepest_first(folders.begin(), folders.end());
  // Sorting by path length puts children before parents, for example /b/x/y, then /b/x, then /b.
  std::sort(deepest_first.begin(), deepest_first.end(), [](const fs::path& a, const fs::path& b) {
    return a.native().size() > b.native().size();
  });
  for (const fs::path& folder : deepest_first) platform::RemoveFolder(folder);  // if empty
  return cause;
}

// A dangling link counts as taken: a copy through it would land elsewhere.
fs::path FreeTemporaryName(const fs::path& folder, const std::string& prefix) {
  // Candidates run from prefix0.tmp to prefix99.tmp. An entry whose state cannot be read also
  // counts as taken, so an empty path means none was free.
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    fs::path candidate = folder / (prefix + std::to_string(attempt) + ".tmp");
    std::error_code unreadable;
    if (QueryEntry(candidate, unreadable) == EntryState::Missing) return candidate;
  }
  return {};
}

std::optional<std::size_t> RunningProgramEntry(const fs::path& install_dir, Replaced entries) {
  std::error_code unresolved;
  const std::string running =
      ResolvedRelativePath(CurrentExecutablePath(), install_dir, unresolved);
  // An error or an empty resolved path means the running program is not inside install_dir, so no
  // entry is returned.
  if (unresolved || running.empty()) return std::nullopt;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    // Names are compared by the platform's rule, so spellings the platform treats as the same file
    // match.
    if (platform::SamePath(PathFromUtf8(entries[index].relative_path), PathFromUtf8(running))) {
      return index;
    }
  }
  return std::nullopt;
}

// Windows refuses to replace or remove the file of a running program, but lets it be renamed,
// and the program runs on from the new name. So a helper that runs from the installation and
// replaces, restores or removes its own program first moves it aside, under a reserved name that
// the start and the end of every run remove (Windows only once the process has ended). The
// journal needs no word of it: the target is restored from its backup like any other, and
// recovery removes the reserved name.
fs::path MoveRunningProgramAside(const fs::path& target, const InstallFileOps& ops,
                                 std::error_code& cause) {
  // The process id in the prefix keeps the aside names of different helper processes apart.
  const fs::path aside =
      FreeTemporaryName(target.parent_path(), std::string(kRunningImagePrefix) +
                                                  std::to_string(CurrentProcessId()) + "-");
  // Running out of free names reports file_exists. On any error the returned path is empty and
  // cause is set.
  cause =
      aside.empty() ? std::make_error_code(std::errc::file_exists) : ops.rename_file(target, aside);
  return cause ? fs::path() : aside;
}

ContentMatch CompareContent(const fs::path& original, const fs::path& copy) {
  std::string ignored;
  // An empty digest means the original was unreadable. An unreadable copy gives a digest that does
  // not match and counts as Different.
  const std::string digest = Sha256FileHex(original, ignored);
  if (digest.empty()) return ContentMatch::OriginalUnreadable;
  return Sha256FileHex(copy, ignored) == digest ? ContentMatch::Same : ContentMatch::Different;
}

fs::path ExistingFolderOf(fs::path path) {
  std::error_code unreadable;
  // Climbs until an entry is present or unreadable, or no relative part is left. For example,
  // /data/upd/bak with only /data present gives /data.
  while (path.has_relative_path() && QueryEntry(path, unreadable) == EntryState::Missing) {
    path = path.parent_path();
  }
  return path;
}

std::error_code FolderSyncs::Create(const fs::path& folder, const InstallFileOps& ops) {
  // A folder already created through this object is not queried again and reports success.
  if (present_.contains(folder)) return {};
  std::vector<fs::path> missing;
  std::error_code unreadable;
  // Collects the folders that are missing before creation, deepest first.
  for (fs::path up = folder; up.has_relative_path() && up != up.parent_path();
       up = up.parent_path()) {
    if (QueryEntry(up, unreadable) != EntryState::Missing) break;
    missing.push_back(up);
  }
  const std::error_code cause = ops.create_folders(folder);
  if (!cause) {
    // Only the parents of folders this call made are queued, since only their listings changed;
    // nothing is queued on failure.
    for (const fs::path& made : missing) parents_.insert(made.parent_path());
    present_.insert(folder);
  }
  return cause;
}

std::error_code FolderSyncs::Sync(const InstallFileOps& ops) {
  // Stops at the first failure and keeps every parent queued, so a later Sync tries them all
  // again.
  for (const fs::path& parent : parents_) {
    if (const std::error_code cause = ops.sync_folder(parent)) return cause;
  }
  parents_.clear();
  return {};
}

}  // namespace kov::update
