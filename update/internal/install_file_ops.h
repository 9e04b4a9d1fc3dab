#pragma once

// Internal to the installer and to the AppImage update, which replaces its file the same way:
// the disk-changing operations as values that tests and benchmarks can watch or fail, the
// retries around them, and the file work the phases share.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "update/installer.h"
#include "update/internal/install_run.h"
#include "update/internal/installer_platform.h"
#include "update/update_job.h"

namespace kov::update {

// Built with designated initializers, every member named.
struct InstallFileOps {
  using TwoPaths = std::function<std::error_code(const std::filesystem::path& source,
                                                 const std::filesystem::path& destination)>;
  using OnePath = std::function<std::error_code(const std::filesystem::path& path)>;
  using FolderAndFiles = std::function<std::error_code(
      const std::filesystem::path& folder, const std::vector<std::filesystem::path>& files)>;

  TwoPaths copy_file;
  OnePath flush_file;
  TwoPaths move_file;
  FolderAndFiles sync_files;
  OnePath remove_file;
  OnePath create_folders;
  OnePath remove_tree;
  // Which failures are tried again after a short wait.
  std::function<bool(std::error_code)> is_transient;
  std::function<std::error_code(const std::filesystem::path& file, std::string_view bytes)>
      write_file;
  OnePath sync_folder;
  std::function<std::error_code(const std::filesystem::path& folder, platform::VolumeSpace& space)>
      volume_space;
  // The move of a batch of replacements, whose folders are synced afterwards.
  TwoPaths rename_file;
  TwoPaths back_up_file;
  // The backup copies' removal, which may leave the backup folder with what else it holds.
  FolderAndFiles remove_backup;
  // A backup put back beside its target as a second name, or a flushed copy.
  TwoPaths restore_file;
  // A folder the run created, once it is empty again.
  OnePath remove_folder;
};

// The platform's operations.
InstallFileOps SystemInstallFileOps();

// Antivirus scanners, search indexers and backup agents open fresh files (above all .exe and
// .dll) for a moment, and the system refuses to copy, move or remove them meanwhile. The
// operations with such a failure (as is_transient tells) tried again with growing waits, about
// two seconds per operation in all, before it counts; report hears of each operation that
// succeeded only so, with the file it names and the code it waited out.
InstallFileOps WithRetries(
    const InstallFileOps& ops,
    std::function<void(const std::filesystem::path&, std::error_code)> report);

// Removes a folder with everything below it, links themselves rather than what they point to;
// one that is not there counts as removed.
std::error_code RemoveTree(const std::filesystem::path& folder);

// Removes files, then every folder between them and top (top included) that this leaves empty,
// deepest first: what a run put into a folder it does not own, and nothing else. A file that is
// not there counts as removed; a folder that is not empty stays. The first failure to remove a
// file.
std::error_code RemoveFilesUpTo(const std::filesystem::path& top,
                                const std::vector<std::filesystem::path>& files);

// The first name of the form prefix + attempt + ".tmp" in folder under which nothing exists,
// or an empty path.
std::filesystem::path FreeTemporaryName(const std::filesystem::path& folder,
                                        const std::string& prefix);

// The entry whose target is the program of this very process, when it runs from the
// installation.
std::optional<std::size_t> RunningProgramEntry(const std::filesystem::path& install_dir,
                                               Replaced entries);

// Moves the program of this process aside under a reserved name, so that its target can be
// replaced or removed; a later run removes the name (see RemoveEarlierImages). The name it moved
// to, or an empty path with the cause.
std::filesystem::path MoveRunningProgramAside(const std::filesystem::path& target,
                                              const InstallFileOps& ops, std::error_code& cause);

// Whether copy holds what original holds, by their SHA-256 digests.
enum class ContentMatch { OriginalUnreadable, Different, Same };
ContentMatch CompareContent(const std::filesystem::path& original,
                            const std::filesystem::path& copy);

// The folder that holds path or will: itself or its nearest existing ancestor.
std::filesystem::path ExistingFolderOf(std::filesystem::path path);

// The folders whose entries a run changed, each synced once before the journal counts on them:
// the parent of every folder it created, since a new folder survives a power cut only once its
// parent is on the disk too, and every folder it renamed files into.
class FolderSyncs {
 public:
  // Creates folder with the missing ones above it.
  std::error_code Create(const std::filesystem::path& folder, const InstallFileOps& ops);
  void Touched(const std::filesystem::path& folder) { parents_.insert(folder); }
  std::error_code Sync(const InstallFileOps& ops);

 private:
  std::set<std::filesystem::path> parents_;
  std::set<std::filesystem::path> present_;  // created or found by this run: not asked again
};

// The entry points with their disk-changing operations given by the caller.
InstallResult InstallFilesWith(const UpdateJob& job, const InstallOptions& options, bool relaunch,
                               const InstallFileOps& ops);
bool ApplyAppImageUpdateWith(const std::filesystem::path& new_appimage,
                             const std::filesystem::path& current_appimage,
                             const std::vector<std::string>& arguments, std::string& error,
                             const InstallFileOps& ops);

}  // namespace kov::update
