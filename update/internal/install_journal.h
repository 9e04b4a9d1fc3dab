#pragma once

// Internal to the installer: the durable record of a running install. It lies in the
// installation under a reserved name, so any later run on that installation finds it, whatever
// backup folder its own job names.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "update/internal/install_file_ops.h"
#include "update/internal/install_run.h"
#include "update/update_job.h"

namespace kov::update {

// What recovery must do with an install that was interrupted.
enum class JournalState {
  Replacing,    // files were being replaced: put every original back
  RollingBack,  // the run was undoing itself: put every original back
  Complete,     // every file was in place and verified: only clean up
};

// What the run did to an entry's target; the first two keep a backup copy of it.
enum class EntryKind { Replaced, Removed, Added };

struct JournalEntry {
  std::string relative_path;  // normalised
  EntryKind kind = EntryKind::Added;
};

struct Journal {
  JournalState state = JournalState::Replacing;
  std::filesystem::path backup_dir;
  std::vector<JournalEntry> entries;
  // Normalised, parents first: the folders the run creates for its entries, which did not exist
  // before it; an undo removes them once they are empty.
  std::vector<std::string> new_folders;
};

// The most files one update may hold: a manifest lists at most so many, and so does a record.
inline constexpr std::size_t kMaxManifestEntries = 10000;
// A record's entries: a manifest's and a removal list's at their longest.
inline constexpr std::size_t kMaxJournalEntries = 2 * kMaxManifestEntries;

// Why recovery refuses a record that breaks a rule; the text alone can tell some breaks, the
// disk the rest.
inline constexpr std::string_view kForbiddenBackupFolder =
    "The record of an interrupted update names a backup folder the update may not use.";
std::string ForbiddenEntrySentence(std::string_view relative_path);

// Every name the helper places in an installation starts so; compared without case, as
// Windows compares names.
inline constexpr std::string_view kReservedPrefix = ".kov-update-";
// The start of the name under which a helper that runs from the installation moves its own
// program aside to replace it.
inline constexpr std::string_view kRunningImagePrefix = ".kov-update-self-";

// True when any element of a normalised relative path is one of the helper's reserved names.
bool HasReservedName(std::string_view relative_path);
bool IsReservedFileName(const std::filesystem::path& name);

std::filesystem::path JournalPath(const std::filesystem::path& install_dir);
std::filesystem::path JournalTemporaryPath(const std::filesystem::path& install_dir);
std::filesystem::path LockPath(const std::filesystem::path& install_dir);

// Written whole beside its place, flushed, then moved over it: never seen half-written.
std::error_code WriteJournal(const std::filesystem::path& install_dir, const Journal& journal,
                             const InstallFileOps& ops);
// The run's record of itself in the given state: every entry with whether its target existed,
// every file it removes, the folders it creates, and the backup folder as the file system resolves
// it, so that recovery can tell a link planted on its way since.
MaybeFailure Record(const UpdateJob& job, const Changes& changes, JournalState state,
                    const InstallFileOps& ops);
// Removed, and the removal on the disk.
std::error_code RemoveJournal(const std::filesystem::path& install_dir, const InstallFileOps& ops);

// The record as a healthy run writes it: "format=1", the state, the backup folder and the
// entries in any order, "end", each line ended by LF. It is held to every rule the manifest's
// text is held to, since recovery changes what it names: valid UTF-8, normalised, not
// protected, no reserved name, no entry twice, at most as many as a manifest may list; the
// backup folder absolute, without NUL. The same holds for the new folders. Nothing with sentence
// set when any line breaks them.
std::optional<Journal> ParseJournal(std::string_view text, std::string& sentence);

// Damaged with sentence set, and cause where the system could not read the record.
enum class JournalFound { None, Readable, Damaged };
JournalFound ReadJournal(const std::filesystem::path& install_dir, Journal& journal,
                         std::string& sentence, std::error_code& cause);

// A run marks the backup folder it fills as the installation's, before its first copy: the
// record alone cannot show that the files it names in the backup folder are the run's, so
// recovery removes none from a folder without the mark.
std::filesystem::path BackupMarkPath(const std::filesystem::path& backup_dir);
// The mark's text for an installation; nothing when the installation cannot be resolved.
std::optional<std::string> BackupMarkText(const std::filesystem::path& install_dir);
bool IsBackupMarkedFor(const std::filesystem::path& backup_dir,
                       const std::filesystem::path& install_dir);

}  // namespace kov::update
