/*
 * Checks relative paths from update lists as pure text, and checks on-disk paths against a root
 * folder. NormalizeRelativePath turns '\' into '/', splits on '/', and refuses at the first faulty
 * segment. IsProtectedRelativePath then matches the lower-cased result against the protected
 * tables. The disk checks go through PathsBelow, which caches the root's resolution, folder
 * resolutions, folder listings and link-free folders across calls. The free functions build a
 * fresh PathsBelow on every call, so they share no cache.
 */
#include "update/path_rules.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "update/internal/ascii.h"
#include "update/internal/entry_state.h"
#include "update/internal/path_rules_platform.h"
#include "update/internal/utf8.h"

namespace kov::update {
namespace {

namespace fs = std::filesystem;

// These limits count bytes, not characters, and trailing separators are stripped before the length
// check. A path of 1024 bytes passes and one of 1025 fails.
constexpr std::size_t kMaxPathBytes = 1024;
constexpr std::size_t kMaxSegmentBytes = 255;

bool Refuse(std::string* reason, const char* text) {
  if (reason != nullptr) *reason = text;
  return false;
}

std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), AsciiLower<char>);
  return lower;
}

// Bytes of 0x80 and above pass, so multibyte UTF-8 segments are not refused here.
bool IsForbiddenByte(unsigned char byte) {
  constexpr std::string_view kForbidden = "\"*:<>?|";
  return byte < 0x20 || kForbidden.find(static_cast<char>(byte)) != std::string_view::npos;
}

// The stem is the text before the first dot, so "CON.txt" and "com1.tar.gz" are reserved. "con1"
// (family "con") and "com0" (digit out of range) are not.
bool IsReservedDeviceName(std::string_view segment) {
  const std::string stem = LowerAscii(segment.substr(0, segment.find('.')));
  if (stem.size() == 3) return stem == "con" || stem == "prn" || stem == "aux" || stem == "nul";
  if (stem.size() == 4) {
    const std::string_view family = std::string_view(stem).substr(0, 3);
    return (family == "com" || family == "lpt") && stem[3] >= '1' && stem[3] <= '9';
  }
  return false;
}

// Why a segment is refused, or null when it may stand in a normalised path.
// A "." in the middle never gets here; at the end it counts as empty.
const char* SegmentFault(std::string_view segment) {
  if (segment.empty() || segment == ".") return "empty path segment";
  if (segment == "..") return "path traversal";
  if (segment.size() > kMaxSegmentBytes) return "path segment too long";
  if (std::any_of(segment.begin(), segment.end(),
                  [](char byte) { return IsForbiddenByte(static_cast<unsigned char>(byte)); })) {
    return "invalid character in path";
  }
  // Spaces pass the byte test, so a segment of a lone " " is refused here as a bad ending.
  if (segment.back() == '.' || segment.back() == ' ') return "invalid path segment ending";
  if (IsReservedDeviceName(segment)) return "reserved path name";
  return nullptr;
}

template <std::size_t N>
bool IsListed(const char* const (&table)[N], std::string_view text) {
  return std::any_of(std::begin(table), std::end(table),
                     [text](const char* entry) { return text == entry; });
}

// Every segment is matched against both tables, not just the last one, so "mods/saves/x" is
// protected.
bool HasProtectedSegment(std::string_view lower_path) {
  for (;;) {
    const std::size_t slash = lower_path.find('/');
    const std::string_view segment = lower_path.substr(0, slash);
    if (IsListed(kProtectedNames, segment) || IsListed(kProtectedFileNames, segment)) return true;
    if (slash == std::string_view::npos) return false;
    lower_path.remove_prefix(slash + 1);
  }
}

// Only the text from the last dot of the last segment counts. "a.sav/b" is not protected this way,
// and "x.tar.gz" matches ".gz".
bool HasProtectedExtension(std::string_view lower_path) {
  const std::size_t dot = lower_path.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::size_t slash = lower_path.rfind('/');
  if (slash != std::string_view::npos && dot < slash) return false;
  return IsListed(kProtectedExtensions, lower_path.substr(dot));
}

// A canonical form that ends in a separator names the same folder without it; the final
// empty element would otherwise keep everything below that folder from counting as inside.
fs::path WithoutTrailingSeparator(const fs::path& path) {
  return path.has_relative_path() && !path.has_filename() ? path.parent_path() : path;
}

fs::path Canonical(const fs::path& path, std::error_code& ec) {
  const fs::path canonical = platform::WeaklyCanonical(path, ec);
  if (ec) return {};
  return WithoutTrailingSeparator(canonical);
}

// Where path goes on past the elements of root, or nothing when it does not start with them.
std::optional<fs::path::iterator> ElementsPast(const fs::path& path, const fs::path& root) {
  // Whole elements are compared, so root /a/b does not contain /a/bc. A path shorter than root
  // gives nothing, and a path equal to root gives its end iterator.
  auto path_element = path.begin();
  for (const fs::path& root_element : root) {
    if (path_element == path.end()) return std::nullopt;
    if (!platform::SameElement(*path_element, root_element)) return std::nullopt;
    ++path_element;
  }
  return path_element;
}

// The elements from first to last, as UTF-8 joined by '/'.
std::string JoinedUtf8(fs::path::iterator first, fs::path::iterator last, std::error_code& ec) {
  // Stops at the first element with no UTF-8 form, setting ec and returning an empty string rather
  // than a partial join.
  std::string joined;
  for (; first != last; ++first) {
    const std::optional<std::string> element = TryUtf8Path(*first);
    if (!element) {
      ec = std::make_error_code(std::errc::illegal_byte_sequence);
      return {};
    }
    if (!joined.empty()) joined += '/';
    joined += *element;
  }
  return joined;
}

// A last element that names an entry of its folder, not the folder itself or its parent.
bool IsPlainName(const fs::path& name) { return !name.empty() && name != "." && name != ".."; }

// A folder between root and the target that is a link, or whose nature cannot be read.
bool IsLinkOnTheWay(const fs::path& folder) {
  // The error is not passed on. A type of none, which covers a status that could not be read,
  // counts as a link so the caller stops. A missing folder is not a link.
  std::error_code unreadable;
  switch (platform::LinkStatusType(folder, unreadable)) {
    case fs::file_type::not_found:
      return false;
    case fs::file_type::none:
    case fs::file_type::symlink:
      return true;
    default:
      return platform::IsLinkReparsePoint(folder);
  }
}

}  // namespace

// Trailing separators are dropped before splitting, so "a/b/" and "a\b\" both give "a/b". A middle
// "." is skipped, but "a/." and "a//b" are refused for an empty segment.
bool NormalizeRelativePath(std::string_view path, std::string& normalized, std::string* reason) {
  normalized.clear();
  if (path.empty()) return Refuse(reason, "empty path");
  if (IsSeparator(path.front())) return Refuse(reason, "absolute path");
  // A ':' as the second byte is refused here, so "c:foo" reports as drive-qualified rather than as
  // an invalid character.
  if (path.size() >= 2 && path[1] == ':') return Refuse(reason, "drive-qualified path");

  std::string unified(path);
  std::replace(unified.begin(), unified.end(), '\\', '/');
  while (unified.back() == '/') unified.pop_back();
  if (unified.size() > kMaxPathBytes) return Refuse(reason, "path too long");

  std::string_view rest = unified;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const bool is_last = slash == std::string_view::npos;
    const std::string_view segment = rest.substr(0, slash);
    if (segment != "." || is_last) {
      if (const char* fault = SegmentFault(segment)) return Refuse(reason, fault);
      if (!normalized.empty()) normalized += '/';
      normalized += segment;
    }
    if (is_last) return true;
    rest.remove_prefix(slash + 1);
  }
}

bool IsSafeRelativePath(std::string_view path, std::string* reason) {
  std::string normalized;
  return NormalizeRelativePath(path, normalized, reason);
}

// Only ASCII letters are lowered, so "Saves/Slot1.SAV" is caught by both tests.
bool IsProtectedRelativePath(std::string_view path) {
  const std::string lower = LowerAscii(path);
  return HasProtectedSegment(lower) || HasProtectedExtension(lower);
}

bool PathIsWithin(const fs::path& path, const fs::path& root, std::error_code& ec) {
  return PathsBelow(root).Contains(path, ec);
}

bool PathIsWithin(const fs::path& path, const fs::path& root) {
  std::error_code unresolved;
  return PathIsWithin(path, root, unresolved);
}

// A regular entry that is also a link-like reparse point reports Other. A status that cannot be
// read reports Unknown with cause set.
EntryState QueryEntry(const fs::path& path, std::error_code& cause) {
  switch (platform::LinkStatusType(path, cause)) {
    case fs::file_type::not_found:
      return EntryState::Missing;
    case fs::file_type::none:
      return EntryState::Unknown;
    case fs::file_type::regular:
      return platform::IsLinkReparsePoint(path) ? EntryState::Other : EntryState::RegularFile;
    default:
      return EntryState::Other;
  }
}

bool IsRegularFile(const fs::path& path, std::error_code& ec) {
  return QueryEntry(path, ec) == EntryState::RegularFile;
}

bool IsRegularFile(const fs::path& path) {
  std::error_code unreadable;
  return IsRegularFile(path, unreadable);
}

fs::path ResolvedPath(const fs::path& path, std::error_code& ec) { return Canonical(path, ec); }

std::string ResolvedRelativePath(const fs::path& path, const fs::path& root, std::error_code& ec) {
  return PathsBelow(root).ResolvedRelativePath(path, ec);
}

bool HasReparseAncestor(const fs::path& path, const fs::path& root) {
  return PathsBelow(root).HasReparseAncestor(path);
}

PathsBelow::PathsBelow(fs::path root) : root_(std::move(root)) {}

// An empty result has several meanings: root or path unresolved (ec set), path outside root, or
// path equal to root, where ElementsPast returns the end and nothing is joined.
std::string PathsBelow::ResolvedRelativePath(const fs::path& path, std::error_code& ec) {
  const fs::path canonical_root = CanonicalFolder(root_, ec);
  if (ec || canonical_root.empty()) return {};
  const fs::path canonical_path = Canonical(path, ec);
  if (ec) return {};
  const auto below_root = ElementsPast(canonical_path, canonical_root);
  if (!below_root) return {};
  return JoinedUtf8(*below_root, canonical_path.end(), ec);
}

// Where a path lies depends on its folder alone unless its last element is a link, so only that
// is asked of the file system, not the element's stored name.
bool PathsBelow::Contains(const fs::path& path, std::error_code& ec) {
  const fs::path canonical_root = CanonicalFolder(root_, ec);
  if (ec || canonical_root.empty()) return false;
  // by_folder holds for an ordinary last name that is not a link, including a missing one. Then
  // only its folder is resolved and the name is appended as given. A failed type read leaves
  // by_folder false with ec set.
  const bool by_folder = IsPlainName(path.filename()) &&
                         platform::LinkStatusType(path, ec) != fs::file_type::none &&
                         !platform::IsLinkReparsePoint(path);
  if (ec) return false;
  // The fallback is qualified so it calls the uncached free Canonical, not the member of the same
  // name.
  const fs::path canonical_path = by_folder
                                      ? CanonicalFolder(path.parent_path(), ec) / path.filename()
                                      : kov::update::Canonical(path, ec);
  if (ec || canonical_path.empty()) return false;
  return ElementsPast(canonical_path, canonical_root).has_value();
}

// Works lexically from root: an empty relative form, or one starting with "..", counts as outside.
// The root's link status is asked once. Each folder between root and the target's folder is
// checked and remembered as link-free. The target's own last element is never checked.
bool PathsBelow::HasReparseAncestor(const fs::path& path) {
  const fs::path relative = path.lexically_relative(root_);
  if (relative.empty() || *relative.begin() == "..") return true;
  if (!root_is_link_) root_is_link_ = platform::IsLinkReparsePoint(root_);
  if (*root_is_link_) return true;
  fs::path current = root_;
  for (const fs::path& element : relative.parent_path()) {
    current /= element;
    if (link_free_folders_.contains(current)) continue;
    if (IsLinkOnTheWay(current)) return true;
    link_free_folders_.insert(current);
  }
  return false;
}

// The folder's resolution and entries, remembered: the last element is found among them.
fs::path PathsBelow::Canonical(const fs::path& path, std::error_code& ec) {
  const fs::path name = path.filename();
  if (!IsPlainName(name)) return kov::update::Canonical(path, ec);
  const std::optional<Names>& names = NamesIn(path.parent_path());
  if (!names) return kov::update::Canonical(path, ec);
  // The name is matched by its folded form, so the result carries the stored spelling. A name not
  // listed in the folder is appended as given.
  const auto entry = names->find(platform::FoldedElement(name));
  const bool listed = entry != names->end();
  if (listed && !entry->second) return kov::update::Canonical(path, ec);  // a link
  const fs::path folder = CanonicalFolder(path.parent_path(), ec);
  if (ec || folder.empty()) return {};
  return folder / (listed ? *entry->second : name);
}

// Nothing when the folder cannot be read (a file in its place, say): its paths are then left to
// the resolution from the start, which tells what is in the way.
const std::optional<PathsBelow::Names>& PathsBelow::NamesIn(const fs::path& folder) {
  // Unreadable folders are cached as an empty optional, so they are not listed again. The returned
  // reference stays valid as the map grows, since std::map does not move its elements.
  const auto known = folder_names_.find(folder);
  if (known != folder_names_.end()) return known->second;
  std::error_code unreadable;
  Names names = platform::ListStoredNames(folder, unreadable);
  std::optional<Names> readable;
  if (!unreadable) readable = std::move(names);
  return folder_names_.emplace(folder, std::move(readable)).first->second;
}

// Only successes are cached, so a failed resolution is retried on the next call. The key is the
// path as given, so two spellings of one folder are resolved separately.
fs::path PathsBelow::CanonicalFolder(const fs::path& folder, std::error_code& ec) {
  const auto known = canonical_folders_.find(folder);
  if (known != canonical_folders_.end()) return known->second;
  fs::path canonical = kov::update::Canonical(folder, ec);
  if (!ec) canonical_folders_.emplace(folder, canonical);
  return canonical;
}

}  // namespace kov::update
