#pragma once

// Internal to the installer: the replacement of every target by its staged file, each through a
// temporary beside it and one move, proved equal right after, and the durable completion.

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>

#include "update/internal/install_file_ops.h"
#include "update/internal/install_run.h"
#include "update/update_job.h"

namespace kov::update {

// While the journal can bring every original back, a new file need not be on the disk before
// its move, only before the journal says the install is complete. So the temporaries of a batch
// are written, brought to the disk together, and renamed without waiting for the disk; every
// folder the renames touched is synced once at the end.
class Replacement {
 public:
  Replacement(const UpdateJob& job, const InstallOptions& options, const InstallFileOps& ops);

  // Replaces and verifies every entry, then syncs every folder whose entries changed, so that
  // every new file's content and name is on the disk.
  MaybeFailure Run(const Entries& entries);

  // What a rollback must undo: the entries moved in place so far.
  Replaced replaced() const { return replaced_; }

 private:
  MaybeFailure ReplaceBatch(const Entries& entries, std::size_t first, std::size_t end);
  MaybeFailure WriteTemporaryFor(const ManifestEntry& entry, std::size_t index,
                                 std::filesystem::path& temporary);
  MaybeFailure PutInPlace(const ManifestEntry& entry, std::size_t index,
                          const std::filesystem::path& temporary);

  const UpdateJob& job_;
  const InstallOptions& options_;
  const InstallFileOps& ops_;
  const std::string process_id_;
  Replaced replaced_;
  FolderSyncs folders_;
  std::optional<std::size_t> running_;  // the entry that is this very program, if any
};

}  // namespace kov::update
