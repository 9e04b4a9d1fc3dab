#pragma once

// Internal to the installer: the manifest's rules that the text alone decides, a line at a time,
// apart from the disk so that they can be fuzzed.

#include <set>
#include <string>
#include <string_view>

namespace kov::update {

std::string ProtectedPathSentence(std::string_view normalized);

// Judges the manifest's lines in file order: one CR at the end dropped, blank lines and repeats
// skipped, every other line normalised and refused when unsafe, protected, reserved for the
// helper or not UTF-8.
class ManifestText {
 public:
  enum class Verdict { Skip, Entry, Refused };
  // line as read up to its LF. Entry gives the normalised path, Refused the sentence.
  Verdict Take(std::string_view line, std::string& normalized, std::string& error);

 private:
  std::set<std::string, std::less<>> taken_;
};

}  // namespace kov::update
