#include "platform/json/json_writer.h"

#include <array>
#include <cstdint>

namespace orvenna::platform {
namespace {

// For each ASCII byte: 0 copy as is, 1 needs an escape.
constexpr std::array<uint8_t, 128> MakeAsciiTable() {
  std::array<uint8_t, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  return t;
}
constexpr std::array<uint8_t, 128> kNeedsEscape = MakeAsciiTable();

constexpr char kHex[] = "0123456789abcdef";

void AppendAsciiEscape(unsigned char c, std::string* out) {
  switch (c) {
    case '"': out->append("\\\""); return;
    case '\\': out->append("\\\\"); return;
    case '\n': out->append("\\n"); return;
    case '\r': out->append("\\r"); return;
    case '\t': out->append("\\t"); return;
    default: {
      char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      out->append(esc, 6);
    }
  }
}

bool IsContinuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// Length of the valid UTF-8 sequence at the front of `s` (which starts with
// a byte >= 0x80), or 0 when that byte starts none: overlong forms,
// surrogates and values past U+10FFFF are invalid.
size_t ValidSequenceLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c >= 0xc2 && c <= 0xdf) {
    return s.size() >= 2 && IsContinuation(b(1)) ? 2 : 0;
  }
  if (c >= 0xe0 && c <= 0xef) {
    if (s.size() < 3 || !IsContinuation(b(1)) || !IsContinuation(b(2))) return 0;
    if (c == 0xe0 && b(1) < 0xa0) return 0;   // overlong
    if (c == 0xed && b(1) >= 0xa0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (s.size() < 4 || !IsContinuation(b(1)) || !IsContinuation(b(2)) ||
        !IsContinuation(b(3))) {
      return 0;
    }
    if (c == 0xf0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xf4 && b(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

void AppendJsonString(std::string_view text, std::string* out) {
  out->push_back('"');
  size_t run_start = 0;  // start of the bytes copied as they are
  size_t i = 0;
  auto flush = [&] { out->append(text.data() + run_start, i - run_start); };
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (kNeedsEscape[c]) {
        flush();
        AppendAsciiEscape(c, out);
        run_start = ++i;
      } else {
        ++i;
      }
      continue;
    }
    size_t n = ValidSequenceLength(text.substr(i));
    if (n == 0) {
      flush();
      out->append("\\ufffd");
      run_start = ++i;
    } else if (n == 3 && c == 0xe2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) & 0xfe) == 0xa8) {
      flush();
      out->append(static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029");
      i += 3;
      run_start = i;
    } else {
      i += n;
    }
  }
  flush();
  out->push_back('"');
}

}  // namespace orvenna::platform
