/*
 * Converts names between UTF-16 and UTF-8 one character at a time. utf16ToUtf8 joins each valid
 * surrogate pair into one character, writes U+FFFD for any lone surrogate and records that
 * surrogate's code unit so the replacement can still be told apart. utf8ToUtf16 reads a lead byte,
 * then its continuation bytes, and stops at the first malformed sequence, returning no text and a
 * message that names the byte offset where that sequence starts.
 */
#include "sim/common/utf.h"

#include <cstdio>

namespace sim {
namespace {

bool isHigh(char32_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
bool isLow(char32_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

// Picks 1 to 4 bytes by the code point's range; e.g. U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then
// 0x80|(0xE9&0x3F) = 0xA9. Callers pass at most 0x10FFFF, the largest value a surrogate pair
// yields.
void append(std::string &out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string at(size_t offset) {
  return " at byte " + std::to_string(offset);
}

} // namespace

Utf8Name utf16ToUtf8(const std::u16string &text) {
  Utf8Name out;
  out.text.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    // The i + 1 check keeps a high surrogate in the last position from reading past the end; e.g.
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (isHigh(c) && i + 1 < text.size() && isLow(text[i + 1])) {
      append(out.text, 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (isHigh(c) || isLow(c)) {
      append(out.text, kReplacementCharacter);
      out.loneSurrogates.push_back(static_cast<char16_t>(c));
    } else {
      append(out.text, c);
    }
  }
  return out;
}

Utf16Name utf8ToUtf16(const std::string &text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out += static_cast<char16_t>(lead);
      ++i;
      continue;
    }
    size_t more = 0;
    char32_t c = 0;
    char32_t least = 0; // the smallest character the form may carry (shorter forms are overlong)
    // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms; 0xF5 and
    // above, and continuation bytes 0x80 to 0xBF, fall to the refusal below.
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1, c = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2, c = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3, c = lead & 0x07, least = 0x10000;
    } else {
      char byte[8];
      std::snprintf(byte, sizeof byte, "0x%02x", lead);
      return {std::nullopt, std::string("UTF-8, got the byte ") + byte +
                                (lead >= 0x80 && lead <= 0xBF ? " that continues no character"
                                                              : " that begins no character") +
                                at(i)};
    }
    // Counts the bytes after the lead, so this test cannot overflow the way i + more could.
    if (text.size() - i - 1 < more)
      return {std::nullopt, "UTF-8, got a character cut short" + at(i)};
    for (size_t k = 1; k <= more; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80)
        return {std::nullopt, "UTF-8, got a character cut short" + at(i)};
      c = (c << 6) | (next & 0x3F);
    }
    // Catches overlong three- and four-byte forms the lead byte ranges let through, e.g. E0 80 80
    // decodes to 0, below 0x800.
    if (c < least)
      return {std::nullopt, "UTF-8, got an overlong form" + at(i)};
    if (isHigh(c) || isLow(c))
      return {std::nullopt, "UTF-8, got a surrogate written as a character" + at(i)};
    // Only an F4 lead can get here, e.g. F4 90 80 80 decodes to 0x110000.
    if (c > 0x10FFFF)
      return {std::nullopt, "UTF-8, got a character above U+10FFFF" + at(i)};
    // Splits c into a surrogate pair; e.g. 0x1F600 - 0x10000 = 0xF600 gives 0xD83D and 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += 1 + more;
  }
  return {std::move(out), {}};
}

} // namespace sim
