/*
 * Writes and reads back the journal of an update run: a line-based text record in the installation
 * folder holding the run's state, its backup folder, each file it touched with its kind, and the
 * folders it created. Record turns a job's changes into a Journal, and WriteJournal serializes it
 * with JournalText, writes it to a temporary beside the journal, flushes it and only then moves it
 * onto the journal's name. ReadJournal refuses anything at that name that is not a regular file
 * reached without a link, reads at most kMaxJournalBytes and hands the text to ParseJournal.
 * ParseJournal checks the framing lines, then feeds each body line to ParseLine, which collects
 * into a Parsed. Every refusal also sets a sentence for the user.
 */
#include "update/internal/install_journal.h"

#include <algorithm>
#include <set>
#include <utility>

#include "update/internal/ascii.h"
#include "update/internal/path_rules_platform.h"
#include "update/internal/utf8.h"
#include "update/path_rules.h"

namespace kov::update {
namespace {

namespace fs = std::filesystem;

// ParseJournal refuses any text whose first line is not exactly this.
constexpr std::string_view kFormatLine = "format=1";
// A text that does not end with this line, such as one cut short by an interrupted write, is read
// as damaged.
constexpr std::string_view kEndLine = "end";
// Used both to write (JournalText) and to read (StateNamed); a state missing here would be written
// without a state line, and that record would then be refused as damaged.
constexpr std::pair<JournalState, std::string_view> kStateNames[] = {
    {JournalState::Replacing, "replacing"},
    {JournalState::RollingBack, "rolling-back"},
    {JournalState::Complete, "complete"}};
// The key of each entry line; an entry whose kind is not listed here is left out of the written
// text.
constexpr std::pair<EntryKind, std::string_view> kEntryKeys[] = {{EntryKind::Replaced, "replaced"},
                                                                 {EntryKind::Removed, "removed"},
                                                                 {EntryKind::Added, "added"}};
// ReadJournal sets this before its checks, so every early return carries it unless parsing
// replaces it.
constexpr std::string_view kUnreadable = "The record of an interrupted update cannot be read.";
constexpr std::string_view kDamaged = "The record of an interrupted update is damaged.";
// Every entry at the longest a manifest allows, and room for the rest.
constexpr std::size_t kMaxJournalBytes = std::size_t{16} << 20;

// substr clamps, so a name shorter than the prefix is compared whole.
bool StartsWithReservedPrefix(std::string_view name) {
  return EqualsIgnoringAsciiCase(name.substr(0, kReservedPrefix.size()), kReservedPrefix);
}

// For a Replacing journal with one replaced file a/b.dll, the lines are format=1, state=replacing,
// backup=<dir>, replaced=a/b.dll and end, each ending in a newline.
std::string JournalText(const Journal& journal, const std::string& backup_dir) {
  std::string text(kFormatLine);
  for (const auto& [state, name] : kStateNames) {
    if (state == journal.state) text += "\nstate=" + std::string(name);
  }
  text += "\nbackup=" + backup_dir + "\n";
  for (const JournalEntry& entry : journal.entries) {
    for (const auto& [kind, key] : kEntryKeys) {
      if (kind == entry.kind) text += std::string(key) + "=" + entry.relative_path + "\n";
    }
  }
  for (const std::string& folder : journal.new_folders) text += "folder=" + folder + "\n";
  text += kEndLine;
  text += '\n';
  return text;
}

// An unknown spelling gives nullopt, which ParseLine treats as damage.
std::optional<JournalState> StateNamed(std::string_view name) {
  for (const auto& [state, known] : kStateNames) {
    if (known == name) return state;
  }
  return std::nullopt;
}

// Returns false so a caller can set the sentence and fail in one return statement.
bool Refuse(std::string& sentence, std::string_view why) {
  sentence = why;
  return false;
}

// What the lines have given so far. Entries are views into the record's text.
struct Parsed {
  Journal journal;
  // State and backup must each appear exactly once: a second line is damage here, and a missing
  // one is caught after all lines are read.
  bool has_state = false;
  bool has_backup = false;
  // Paths already seen among entry lines of all three kinds, so one path cannot be both replaced
  // and removed; the views point into the text given to ParseJournal.
  std::set<std::string_view> taken;
  // Folder lines are checked for duplicates apart from entries, so a folder may share a path with
  // an entry.
  std::set<std::string_view> folders;
};

// Only a path the manifest could have given: one a healthy run wrote, spelled as it writes it,
// each once among entries and among folders.
bool AcceptPath(std::string_view value, std::set<std::string_view>& taken, std::string& sentence) {
  // Any spelling that normalization would change is refused, so the accepted text is the one a run
  // writes; the duplicate test comes last in the chain.
  std::string normalized;
  if (!IsValidUtf8(value) || !NormalizeRelativePath(value, normalized, nullptr) ||
      normalized != value || !taken.insert(value).second) {
    return Refuse(sentence, kDamaged);
  }
  // Runs after the layout rules, so a malformed path gets kDamaged and only a well-formed
  // protected or reserved one gets the sentence that names it.
  if (IsProtectedRelativePath(value) || HasReservedName(value)) {
    return Refuse(sentence, ForbiddenEntrySentence(value));
  }
  return true;
}

// A value holding a NUL byte is refused without conversion; otherwise it must convert from UTF-8
// and be absolute by the platform's rules.
bool ParseBackup(std::string_view value, Parsed& parsed, std::string& sentence) {
  const auto backup =
      value.find('\0') == std::string_view::npos ? TryPathFromUtf8(value) : std::nullopt;
  if (!backup || !platform::IsAbsoluteJobPath(*backup)) {
    return Refuse(sentence, kForbiddenBackupFolder);
  }
  parsed.journal.backup_dir = *backup;
  parsed.has_backup = true;
  return true;
}

bool ParseLine(std::string_view line, Parsed& parsed, std::string& sentence) {
  // Splits at the first '=', so a value may itself contain '='.
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return Refuse(sentence, kDamaged);
  const std::string_view key = line.substr(0, equals);
  const std::string_view value = line.substr(equals + 1);
  if (key == "state") {
    const auto state = StateNamed(value);
    if (!state || parsed.has_state) return Refuse(sentence, kDamaged);
    parsed.journal.state = *state;
    // The assignment yields true, so a known state reports success.
    return parsed.has_state = true;
  }
  if (key == "backup") {
    if (parsed.has_backup) return Refuse(sentence, kDamaged);
    return ParseBackup(value, parsed, sentence);
  }
  Journal& journal = parsed.journal;
  for (const auto& [kind, entry_key] : kEntryKeys) {
    if (key != entry_key) continue;
    // Checked before adding, so kMaxJournalEntries entries are accepted and one more makes the
    // record damaged.
    if (journal.entries.size() == kMaxJournalEntries) return Refuse(sentence, kDamaged);
    if (!AcceptPath(value, parsed.taken, sentence)) return false;
    journal.entries.push_back({std::string(value), kind});
    return true;
  }
  if (key == "folder") {
    if (!AcceptPath(value, parsed.folders, sentence)) return false;
    journal.new_folders.emplace_back(value);
    return true;
  }
  // An unknown key is damage rather than skipped, so a record is used only when every line is
  // understood.
  return Refuse(sentence, kDamaged);
}

}  // namespace

// Tests each slash-separated component in turn; for bin/<prefix>x/y the second one matches and the
// result is true, and the last component is tested before the missing slash ends the loop.
bool HasReservedName(std::string_view relative_path) {
  while (true) {
    const std::size_t slash = relative_path.find('/');
    if (StartsWithReservedPrefix(relative_path.substr(0, slash))) return true;
    if (slash == std::string_view::npos) return false;
    relative_path.remove_prefix(slash + 1);
  }
}

bool IsReservedFileName(const fs::path& name) {
  return StartsWithReservedPrefix(TryUtf8Path(name).value_or(""));
}

// Splits at each newline into views of text; text left after the last newline means an unfinished
// final line. Empty text, or fewer than the format and end lines, is damage; the lines between are
// parsed in order and the first refusal stops with its sentence. For format=1, end the framing
// passes but state and backup are missing, so it is damaged.
std::optional<Journal> ParseJournal(std::string_view text, std::string& sentence) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) break;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (!text.empty() || lines.size() < 2 || lines.front() != kFormatLine ||
      lines.back() != kEndLine) {
    Refuse(sentence, kDamaged);
    return std::nullopt;
  }
  Parsed parsed;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    if (!ParseLine(lines[i], parsed, sentence)) return std::nullopt;
  }
  if (!parsed.has_state || !parsed.has_backup) {
    Refuse(sentence, kDamaged);
    return std::nullopt;
  }
  // The entries own their strings, so the returned journal points nowhere into text.
  return std::move(parsed.journal);
}

std::string ForbiddenEntrySentence(std::string_view relative_path) {
  return "The record of an interrupted update names a file the update may not change: " +
         std::string(relative_path) + ".";
}

fs::path JournalPath(const fs::path& install_dir) {
  return install_dir / (std::string(kReservedPrefix) + "journal");
}

fs::path JournalTemporaryPath(const fs::path& install_dir) {
  fs::path temporary = JournalPath(install_dir);
  temporary += ".tmp";
  return temporary;
}

fs::path LockPath(const fs::path& install_dir) {
  return install_dir / (std::string(kReservedPrefix) + "lock");
}

std::error_code WriteJournal(const fs::path& install_dir, const Journal& journal,
                             const InstallFileOps& ops) {
  const auto backup_dir = TryUtf8Path(journal.backup_dir);
  // A backup path that does not convert to UTF-8 cannot be written as text, so this fails before
  // anything is written.
  if (!backup_dir) return std::make_error_code(std::errc::illegal_byte_sequence);
  const std::string text = JournalText(journal, *backup_dir);
  // A record too long to be read back would stop every later run: the run stops instead.
  if (text.size() > kMaxJournalBytes) return std::make_error_code(std::errc::file_too_large);
  const fs::path temporary = JournalTemporaryPath(install_dir);
  // The first error stops the chain and the temporary is removed, so the journal's name is given
  // only to text that was fully written and flushed.
  std::error_code cause = ops.write_file(temporary, text);
  if (!cause) cause = ops.flush_file(temporary);
  if (!cause) cause = ops.move_file(temporary, JournalPath(install_dir));
  if (cause) ops.remove_file(temporary);
  return cause;
}

MaybeFailure Record(const UpdateJob& job, const Changes& changes, JournalState state,
                    const InstallFileOps& ops) {
  std::error_code cause;
  // If the backup folder cannot be resolved, the write is skipped and the failure carries the
  // resolving error.
  Journal journal{state, ResolvedPath(job.backup_dir, cause), {}, changes.new_folders};
  for (const Entries* entries : {&changes.entries, &changes.removals}) {
    for (const ManifestEntry& entry : *entries) {
      // Removal wins over target_existed, so a removed file whose target existed is still recorded
      // as Removed.
      const EntryKind kind = entry.removal          ? EntryKind::Removed
                             : entry.target_existed ? EntryKind::Replaced
                                                    : EntryKind::Added;
      journal.entries.push_back({entry.relative_path, kind});
    }
  }
  if (!cause) cause = WriteJournal(job.install_dir, journal, ops);
  if (!cause) return std::nullopt;
  return Failure{"Cannot record the update in the installation.", cause};
}

std::error_code RemoveJournal(const fs::path& install_dir, const InstallFileOps& ops) {
  if (const std::error_code cause = ops.remove_file(JournalPath(install_dir))) return cause;
  // The folder is synced so that the journal's removal is on disk too.
  return ops.sync_folder(install_dir);
}

JournalFound ReadJournal(const fs::path& install_dir, Journal& journal, std::string& sentence,
                         std::error_code& cause) {
  const fs::path path = JournalPath(install_dir);
  // Link status is asked, so a link at the journal's name is seen as a link and refused rather
  // than followed.
  const fs::file_type type = platform::LinkStatusType(path, cause);
  if (type == fs::file_type::not_found) return JournalFound::None;
  sentence = kUnreadable;
  if (cause || type != fs::file_type::regular || platform::IsLinkReparsePoint(path)) {
    return JournalFound::Damaged;
  }
  std::string text;
  // Reads at most the same limit WriteJournal keeps, so any record it writes fits.
  if ((cause = platform::ReadOwnFile(path, kMaxJournalBytes, text))) return JournalFound::Damaged;
  std::optional<Journal> parsed = ParseJournal(text, sentence);
  if (!parsed) return JournalFound::Damaged;
  journal = std::move(*parsed);
  return JournalFound::Readable;
}

fs::path BackupMarkPath(const fs::path& backup_dir) {
  return backup_dir / (std::string(kReservedPrefix) + "backup");
}

std::optional<std::string> BackupMarkText(const fs::path& install_dir) {
  std::error_code unresolved;
  // The mark holds the installation's resolved path, so one installation matches however its path
  // is spelled; a path that cannot be resolved or converted gives no mark.
  const auto text = TryUtf8Path(ResolvedPath(install_dir, unresolved));
  if (unresolved || !text) return std::nullopt;
  return "install=" + *text + "\n";
}

bool IsBackupMarkedFor(const fs::path& backup_dir, const fs::path& install_dir) {
  const std::optional<std::string> expected = BackupMarkText(install_dir);
  const fs::path mark = BackupMarkPath(backup_dir);
  std::string text;
  // Reads at most the expected text's length; a missing or non-regular mark, or one for another
  // installation, gives false.
  return expected && IsRegularFile(mark) && !platform::ReadOwnFile(mark, expected->size(), text) &&
         text == *expected;
}

}  // namespace kov::update
