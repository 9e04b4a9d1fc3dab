#pragma once

// Internal: the ASCII text rules every text of the system shares. Case folding changes only the
// letters A to Z, as the runtime's tolower does in the default locale the helper never changes.

#include <algorithm>
#include <string_view>

namespace kov::update {

template <class Char>
constexpr bool IsSeparator(Char c) {
  return c == '/' || c == '\\';
}

template <class Char>
constexpr Char AsciiLower(Char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<Char>(c - 'A' + 'a') : c;
}

// text equals an ASCII text, letters compared without case.
template <class Char>
bool EqualsIgnoringAsciiCase(std::basic_string_view<Char> text, std::string_view ascii) {
  return std::equal(text.begin(), text.end(), ascii.begin(), ascii.end(), [](Char c, char a) {
    return AsciiLower(c) == static_cast<Char>(AsciiLower(static_cast<unsigned char>(a)));
  });
}

}  // namespace kov::update
