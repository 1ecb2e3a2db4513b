#include "base/json_writer.h"

#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// How many bytes from the front of `text` are copied as they are (class 0):
// most text of a log line, which then goes in one copy. Sixteen at a time
// where SSE2 is there (a byte below 0x20 or from 0x80 on, signed below 0x20
// too, or one of the five that are escaped, ends the run); a text shorter
// than that, such as a field name, byte by byte.
inline size_t PlainPrefix(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
#if defined(__SSE2__)
  if (n < 16) {
    while (i < n && kByteClass[bytes[i]] == 0) ++i;
    return i;
  }
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i ampersand = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    __m128i hit = _mm_cmplt_epi8(v, space);
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, quote));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, backslash));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, less));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, greater));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, ampersand));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  while (i < n && kByteClass[bytes[i]] == 0) ++i;
  return i;
}

}  // namespace

void AppendJsonString(std::string_view text, std::string* out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = PlainPrefix(text);
  out->push_back('"');
  out->append(text.data(), i);
  while (i < n) {
    const size_t run = i;
    i += PlainPrefix(text.substr(i));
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
