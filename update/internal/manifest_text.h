#pragma once

// Internal to the installer: the manifest's rules that the text alone decides, a line at a time,
// apart from the disk so that they can be fuzzed.

#include <set>
#include <string>
#include <string_view>

namespace kov::update {

// list: how the sentences name the list ("The update manifest", "The removal list").
std::string ProtectedPathSentence(std::string_view list, std::string_view normalized);

// Judges a list's lines in file order: one CR at the end dropped, blank lines skipped, repeats
// skipped or refused, every other line normalised and refused when unsafe, protected, reserved
// for the helper or not UTF-8.
class ManifestText {
 public:
  explicit ManifestText(std::string_view list = "The update manifest",
                        bool refuses_repeats = false);

  enum class Verdict { Skip, Entry, Refused };
  // line as read up to its LF. Entry gives the normalised path, Refused the sentence.
  Verdict Take(std::string_view line, std::string& normalized, std::string& error);

 private:
  std::string list_;
  bool refuses_repeats_;
  std::set<std::string, std::less<>> taken_;
};

}  // namespace kov::update
