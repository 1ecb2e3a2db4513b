/*
 * Formats printf-style text, decodes UTF-8 and rewrites strings for display. Format only gathers
 * its arguments for VFormat, which sizes the output. Quote walks its text through DecodeRune, one
 * rune or one bad byte at a time, and asks IsPrint whether to copy or escape; its numeric escapes
 * go back through Format. EscapeControls works on single bytes instead, so bytes from 0x80 up pass
 * unchanged. No state is kept between calls.
 */
#include "base/strings.h"

#include <algorithm>
#include <cstdio>

namespace orvenna::base {

std::string VFormat(const char* format, va_list args) {
  // The first vsnprintf consumes the list it is given, so it gets a copy and args stays usable for
  // the second pass.
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  if (n < 0) return {};
  // n leaves out the terminator: 255 characters still fit in the buffer, 256 need the second pass.
  if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = VFormat(format, args);
  va_end(args);
  return out;
}

std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // Read before any length check, so i must be below s.size().
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  size_t width;
  char32_t rune;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (i + width > s.size()) return {kRuneError, 1};
  for (size_t k = 1; k < width; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    rune = (rune << 6) | (b & 0x3F);
  }
  // Catches what the lead byte alone cannot show: E0 80 AF decodes to 0x2F, below the three-byte
  // minimum 0x800, and is refused as overlong.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {kRuneError, 1};
  return {rune, width};
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xA0 || r == 0xAD || r == 0x1680 || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The mask drops the lowest bit and the plane, so the last two code points of every plane fail,
  // such as U+FFFF and U+1FFFE.
  return (r & 0xFFFE) != 0xFFFE;
}

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto [rune, width] = DecodeRune(text, i);
    // The width tells a bad byte from a genuine U+FFFD in the text, which decodes with width 3.
    if (rune == kRuneError && width == 1) {
      unsigned char b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else if (rune == '"' || rune == '\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (IsPrint(rune)) {
      out.append(text.substr(i, width));
    } else {
      switch (rune) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (rune < ' ' || rune == 0x7F) {
            out += Format("\\x%02x", static_cast<unsigned>(rune));
          } else if (rune < 0x10000) {
            out += Format("\\u%04x", static_cast<unsigned>(rune));
          } else {
            out += Format("\\U%08x", static_cast<unsigned>(rune));
          }
      }
    }
    i += width;
  }
  out += '"';
  return out;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  size_t pos = 0;
  // The search resumes behind the hit in the source, so inserted text is never searched again:
  // "aaa" with "aa" replaced by "b" gives "ba".
  for (size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, pos)) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::optional<std::string> EscapeControls(std::string_view text) {
  auto is_control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
  const std::string_view body = text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
  auto first = std::find_if(body.begin(), body.end(), is_control);
  if (first == body.end()) return std::nullopt;
  std::string out(body.begin(), first);
  out.reserve(text.size() + 16);
  for (auto it = first; it != body.end(); ++it) {
    const char c = *it;
    if (!is_control(c)) {
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      // Backslash, x, two hex digits and the terminator.
      char escape[5];
      std::snprintf(escape, sizeof(escape), "\\x%02x", static_cast<unsigned char>(c));
      out.append(escape);
    }
  }
  // Puts back the final line feed that body left out: of two at the end, the first is escaped and
  // the second stays real.
  if (body.size() < text.size()) out.push_back('\n');
  return out;
}

}  // namespace orvenna::base
