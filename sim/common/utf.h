// Variable names between UTF-16, as firmware holds them, and UTF-8, as board files, the account
// and the JSON output carry them: every character converted as it is, never replaced by a guess.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sim {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct Utf8Name {
  std::string text;
  // Code units of the UTF-16 text that were a surrogate without its partner, in order: each
  // shows as U+FFFD in `text`, so the text alone no longer tells them apart.
  std::vector<char16_t> loneSurrogates;
};

// UTF-16 as UTF-8; a surrogate pair becomes its one character, a lone surrogate U+FFFD.
Utf8Name utf16ToUtf8(const std::u16string &text);

struct Utf16Name {
  std::optional<std::u16string> text;
  std::string problem; // when text is empty: why the bytes are not UTF-8 ("a truncated ...")
};

// Well-formed UTF-8 as UTF-16 (characters above U+FFFF as surrogate pairs). Refused: bytes that
// begin no character, a character cut short, overlong forms, surrogates written as characters,
// anything above U+10FFFF.
Utf16Name utf8ToUtf16(const std::string &text);

} // namespace sim
