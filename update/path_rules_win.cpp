/*
 * Answers Windows path questions: a canonical path that tolerates a missing tail, how a path's
 * entry is typed without following it, and which names a folder stores under their case-folded
 * keys. WeaklyCanonical climbs from the absolute path until some prefix opens, asks the system for
 * that handle's final path and puts the missing tail back on. LinkStatusType and
 * IsLinkReparsePoint read attributes and, for reparse points, the tag from a find search.
 * ListStoredNames and SameElement both compare names through FoldedElement.
 */
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "update/internal/path_rules_platform.h"
#include "update/internal/platform_win.h"
#include "update/internal/windows_path_text.h"

namespace kov::update::platform {
namespace {

namespace fs = std::filesystem;

// Set in the reparse tags of symbolic links, junctions and other entries that stand for a name.
constexpr DWORD kNameSurrogateBit = 0x20000000;

// GetFinalPathNameByHandleW answers in the \\?\ form; without it drive paths compare with
// what callers and GetFullPathNameW write.
std::wstring WithoutVerbatimPrefix(const std::wstring& text) {
  constexpr std::wstring_view kVerbatimUnc = L"\\\\?\\UNC\\";
  constexpr std::wstring_view kVerbatim = L"\\\\?\\";
  // The UNC prefix must be tested first, since it also starts with the plain one;
  // \\?\UNC\srv\share\x becomes \\srv\share\x.
  if (text.starts_with(kVerbatimUnc)) return L"\\\\" + text.substr(kVerbatimUnc.size());
  if (text.starts_with(kVerbatim)) return text.substr(kVerbatim.size());
  return text;
}

fs::path FinalPathOfHandle(HANDLE handle, std::error_code& ec) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
      ec = LastError();
      return {};
    }
    // When the buffer fits, the call returns the length without the terminator; when it does not,
    // it returns the size it needs. With 260 slots, a 300-character path returns 301, and the
    // second call then returns 300.
    if (length < buffer.size()) {
      buffer.resize(length);
      return WithoutVerbatimPrefix(buffer);
    }
    buffer.resize(length);  // too small: length is the size needed, terminator included
  }
}

HANDLE OpenForQuery(const fs::path& path) {
  // Backup semantics let a folder open too. Links are followed, so the final path names the
  // target. Every share mode is granted so that other handles on the entry do not block the query.
  return CreateFileW(Win32Path(path).c_str(), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::optional<DWORD> ReparseTag(const fs::path& path) {
  WIN32_FIND_DATAW entry{};
  const UniqueFindHandle search(FindFirstFileW(Win32Path(path).c_str(), &entry));
  if (!search.valid()) return std::nullopt;
  // For a reparse point, the find data's dwReserved0 holds the reparse tag.
  return entry.dwReserved0;
}

bool IsReparsePoint(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace

fs::path SystemPath(const fs::path& path) { return Win32Path(path); }

fs::path WeaklyCanonical(const fs::path& path, std::error_code& ec) {
  fs::path existing = fs::absolute(path, ec);
  if (ec) return {};
  fs::path rest;
  for (;;) {
    const UniqueHandle handle(OpenForQuery(existing));
    if (handle.valid()) {
      const fs::path resolved = FinalPathOfHandle(handle.get(), ec);
      if (ec) return {};
      // If only C:\a exists under C:\a\new\b.txt, rest is new\b.txt and is joined to C:\a's
      // resolved path.
      return rest.empty() ? resolved : (resolved / rest).lexically_normal();
    }
    // Only a missing entry lets the walk climb; access denied and other failures are reported.
    if (!IsMissing(GetLastError())) {
      ec = LastError();
      return {};
    }
    // If even the root cannot be opened, the lexical absolute path is the answer.
    if (!existing.has_relative_path()) return (existing / rest).lexically_normal();
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
}

fs::file_type LinkStatusType(const fs::path& path, std::error_code& ec) {
  ec.clear();
  const DWORD attributes = GetFileAttributesW(Win32Path(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (IsMissing(GetLastError())) return fs::file_type::not_found;
    ec = LastError();
    return fs::file_type::none;
  }
  if (IsReparsePoint(attributes)) {
    const std::optional<DWORD> tag = ReparseTag(path);
    if (!tag) {
      ec = LastError();
      return fs::file_type::none;
    }
    // Only the symlink tag gives symlink; a junction is reported by its directory attribute.
    if (*tag == IO_REPARSE_TAG_SYMLINK) return fs::file_type::symlink;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? fs::file_type::directory
                                                      : fs::file_type::regular;
}

bool IsLinkReparsePoint(const fs::path& path) {
  if (!IsReparsePoint(GetFileAttributesW(Win32Path(path).c_str()))) return false;
  const std::optional<DWORD> tag = ReparseTag(path);
  // A tag that cannot be read counts as a link.
  return !tag || (*tag & kNameSurrogateBit) != 0;
}

// FindExInfoStandard also gives each entry's short name, which any call may use for it.
StoredNames ListStoredNames(const fs::path& folder, std::error_code& ec) {
  StoredNames names;
  WIN32_FIND_DATAW entry{};
  const UniqueFindHandle search(FindFirstFileExW(Win32Path(folder / L"*").c_str(),
                                                 FindExInfoStandard, &entry, FindExSearchNameMatch,
                                                 nullptr, 0));
  if (!search.valid()) {
    if (!IsMissing(GetLastError())) ec = LastError();
    return names;
  }
  do {
    const fs::path name(entry.cFileName);
    const std::optional<fs::path> stored =
        IsReparsePoint(entry.dwFileAttributes) ? std::nullopt : std::optional(name);
    // emplace keeps the first entry for a folded key, so a later name that folds the same does not
    // replace it.
    names.emplace(FoldedElement(name), stored);
    if (entry.cAlternateFileName[0] != L'\0') {
      names.emplace(FoldedElement(entry.cAlternateFileName), stored);
    }
  } while (FindNextFileW(search.get(), &entry));
  // The loop ends when FindNextFileW fails; only ERROR_NO_MORE_FILES means the listing is
  // complete.
  if (GetLastError() != ERROR_NO_MORE_FILES) ec = LastError();
  return names;
}

fs::path::string_type FoldedElement(const fs::path& element) {
  std::wstring folded = element.native();
  // towlower folds one UTF-16 unit at a time, by the current C locale.
  std::transform(folded.begin(), folded.end(), folded.begin(),
                 [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  return folded;
}

bool SameElement(const fs::path& a, const fs::path& b) {
  return FoldedElement(a) == FoldedElement(b);
}

}  // namespace kov::update::platform
