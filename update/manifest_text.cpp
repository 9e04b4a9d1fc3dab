/*
 * Checks one line at a time of a list of relative paths named by list_, and sorts each line into
 * Skip, Entry or Refused. A refusal leaves a sentence that names the list in error. taken_ keeps
 * every accepted normalised path across calls, so the same ManifestText must read the whole list.
 */
#include "update/internal/manifest_text.h"

#include "update/internal/install_journal.h"
#include "update/internal/utf8.h"
#include "update/path_rules.h"

namespace kov::update {

std::string ProtectedPathSentence(std::string_view list, std::string_view normalized) {
  return std::string(list) + " contains a protected path: " + std::string(normalized) + ".";
}

ManifestText::ManifestText(std::string_view list, bool refuses_repeats)
    : list_(list), refuses_repeats_(refuses_repeats) {}

ManifestText::Verdict ManifestText::Take(std::string_view line, std::string& normalized,
                                         std::string& error) {
  // Drops one trailing carriage return so lines from a CRLF file match. A line holding only "\r"
  // is then skipped as empty.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return Verdict::Skip;
  std::string reason;
  if (!NormalizeRelativePath(line, normalized, &reason)) {
    error = list_ + " contains an unsafe path (" + reason + ").";
  } else if (IsProtectedRelativePath(normalized)) {
    error = ProtectedPathSentence(list_, normalized);
  } else if (HasReservedName(normalized)) {
    error = list_ + " contains a name reserved for the update helper: " + normalized + ".";
  } else if (!taken_.insert(normalized).second) {
    if (!refuses_repeats_) return Verdict::Skip;
    error = list_ + " names " + normalized + " twice.";
  } else if (!IsValidUtf8(normalized)) {
    error = list_ + " contains a path that is not valid UTF-8.";
  } else {
    return Verdict::Entry;
  }
  return Verdict::Refused;
}

}  // namespace kov::update
