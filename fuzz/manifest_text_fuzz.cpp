// Feeds arbitrary bytes to the manifest's text rules, line by line as the installer reads a
// manifest: every entry it lets through is a normalised, unprotected, unreserved UTF-8 path,
// new to the manifest, that stays below whatever folder it is joined to.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "update/internal/install_journal.h"
#include "update/internal/manifest_text.h"
#include "update/internal/utf8.h"
#include "update/path_rules.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// Lexically below root, as the installer's joins are before the disk is asked.
bool StaysBelow(const std::string& relative) {
  const std::filesystem::path root = "/installation";
  const auto path = kov::update::TryPathFromUtf8(relative);
  if (!path) return false;
  const std::filesystem::path inside = (root / *path).lexically_normal().lexically_relative(root);
  return !inside.empty() && *inside.begin() != ".." && *inside.begin() != ".";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Verdict = kov::update::ManifestText::Verdict;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  kov::update::ManifestText text;
  std::set<std::string> entries;
  for (std::string line; std::getline(in, line);) {
    std::string normalized;
    std::string error;
    const Verdict verdict = text.Take(line, normalized, error);
    if (verdict == Verdict::Refused) {
      Require(!error.empty() && error.back() == '.');
      return 0;  // the installer stops at the first refused line
    }
    if (verdict == Verdict::Skip) continue;
    std::string again;
    Require(kov::update::NormalizeRelativePath(normalized, again, nullptr) && again == normalized);
    Require(kov::update::IsValidUtf8(normalized));
    Require(!kov::update::IsProtectedRelativePath(normalized));
    Require(!kov::update::HasReservedName(normalized));
    Require(entries.insert(normalized).second);
    Require(StaysBelow(normalized));
  }
  return 0;
}
