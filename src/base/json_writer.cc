#include "base/json_writer.h"

#include <array>
#include <cstdint>

namespace orvenna::base {
namespace {

// For each byte: 0 copy as is, 1 an ASCII byte that needs an escape, 2 the
// start of a multi-byte sequence (or an invalid byte) to look at closely.
constexpr std::array<uint8_t, 256> MakeByteTable() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr std::array<uint8_t, 256> kByteClass = MakeByteTable();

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
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out->push_back('"');
  size_t i = 0;
  while (i < n) {
    size_t run = i;
    while (i < n && kByteClass[bytes[i]] == 0) ++i;
    out->append(text.data() + run, i - run);
    if (i == n) break;
    unsigned char c = bytes[i];
    if (kByteClass[c] == 1) {
      AppendAsciiEscape(c, out);
      ++i;
      continue;
    }
    size_t len = ValidSequenceLength(text.substr(i));
    if (len == 0) {
      out->append("\\ufffd");
      ++i;
    } else if (len == 3 && c == 0xe2 && bytes[i + 1] == 0x80 && (bytes[i + 2] & 0xfe) == 0xa8) {
      out->append(bytes[i + 2] == 0xa8 ? "\\u2028" : "\\u2029");
      i += 3;
    } else {
      out->append(text.data() + i, len);
      i += len;
    }
  }
  out->push_back('"');
}

}  // namespace orvenna::base
