/*
 * Checks, before any change, that each volume can hold what a run writes there: the backup copies
 * of existing targets on the backup folder's volume and the staged files on the installation's.
 * Every file counts as whole 4096-byte blocks plus one block, on top of a spare mebibyte per
 * volume. When both folders share a volume, both needs are checked together against it.
 */
#include "update/internal/install_space.h"

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "update/internal/path_rules_platform.h"

namespace kov::update {
namespace {

namespace fs = std::filesystem;

// What a run needs on one volume, with room for file systems that allocate whole blocks and
// for the folder entries and the journal.
struct SpaceNeed {
  std::uintmax_t bytes = kSpareBytes;

  // For example, a 5000-byte file rounds up to 8192 bytes, plus one block, so it adds 12288.
  void Add(std::uintmax_t size) { bytes += (size + kBlock - 1) / kBlock * kBlock + kBlock; }

  static constexpr std::uintmax_t kBlock = 4096;
  static constexpr std::uintmax_t kSpareBytes = 1 << 20;
};

}  // namespace

MaybeFailure CheckFreeSpace(const UpdateJob& job, const Changes& changes, const InstallFileOps& ops,
                            const InstallOptions& options) {
  SpaceNeed backup;
  SpaceNeed install;
  // Files being removed are backed up too, but add nothing to the installation's side.
  for (const Entries* entries : {&changes.entries, &changes.removals}) {
    for (const ManifestEntry& entry : *entries) {
      std::error_code unknown;
      if (entry.target_existed) {
        const std::uintmax_t size =
            fs::file_size(platform::SystemPath(entry.target_path()), unknown);
        // A target whose size cannot be read adds nothing.
        if (!unknown) backup.Add(size);
      }
      if (!entry.removal) install.Add(entry.staged_size);
    }
  }
  platform::VolumeSpace backup_volume;
  platform::VolumeSpace install_volume;
  std::error_code cause;
  if ((cause = ops.volume_space(ExistingFolderOf(job.backup_dir), backup_volume)) ||
      (cause = ops.volume_space(job.install_dir, install_volume))) {
    return Failure{"Cannot find the free disk space for the update.", cause};
  }
  if (backup_volume.volume == install_volume.volume) {
    install.bytes += backup.bytes;
    // The zeroed backup need always passes its check, so a shared volume is judged once.
    backup.bytes = 0;
  }
  // The installation's volume is checked first, so its shortage is the one reported.
  for (const auto& [need, volume] : {std::pair{install, install_volume}, {backup, backup_volume}}) {
    if (need.bytes <= volume.available) continue;
    Report(options, "disk space: " + std::to_string(need.bytes) + " bytes needed, " +
                        std::to_string(volume.available) + " bytes free");
    return Failure{"There is not enough free disk space for the update.", {}};
  }
  return std::nullopt;
}

}  // namespace kov::update
