// Feeds arbitrary bytes to the reader of an interrupted update's record and checks the plan that
// recovery would follow from what it accepts: only paths the manifest's rules allow, each below
// the installation, each backup copy below an absolute backup folder, none twice.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "update/internal/install_journal.h"
#include "update/internal/installer_platform.h"
#include "update/internal/utf8.h"
#include "update/path_rules.h"

namespace {

namespace fs = std::filesystem;

void Require(bool condition) {
  if (!condition) std::abort();
}

// The place recovery touches for an entry, and that it stays below root. (A root that is not in
// its resolved form is refused on the disk, before any step.)
void RequireBelow(const fs::path& given_root, const std::string& relative) {
  const auto path = kov::update::TryPathFromUtf8(relative);
  Require(path.has_value());
  const fs::path root = given_root.lexically_normal();
  const fs::path inside = (root / *path).lexically_normal().lexically_relative(root);
  Require(!inside.empty() && *inside.begin() != ".." && *inside.begin() != ".");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string sentence;
  const auto journal = kov::update::ParseJournal(text, sentence);
  if (!journal) {
    Require(!sentence.empty() && sentence.back() == '.');
    return 0;
  }
  const auto backup = kov::update::TryUtf8Path(journal->backup_dir);
  Require(backup.has_value() && backup->find('\0') == std::string::npos);
  Require(kov::update::platform::IsAbsoluteJobPath(journal->backup_dir));
  Require(journal->entries.size() <= kov::update::kMaxJournalEntries);
  std::set<std::string> seen;
  for (const auto& entry : journal->entries) {
    std::string again;
    Require(kov::update::IsValidUtf8(entry.relative_path));
    Require(kov::update::NormalizeRelativePath(entry.relative_path, again, nullptr) &&
            again == entry.relative_path);
    Require(!kov::update::IsProtectedRelativePath(entry.relative_path));
    Require(!kov::update::HasReservedName(entry.relative_path));
    Require(seen.insert(entry.relative_path).second);
    RequireBelow("/installation", entry.relative_path);
    if (entry.kind != kov::update::EntryKind::Added) {
      RequireBelow(journal->backup_dir, entry.relative_path);
    }
  }
  return 0;
}
