// Small text helpers shared by every unit. Pure functions; any
// thread may call them.
#ifndef ORVENNA_BASE_STRINGS_H_
#define ORVENNA_BASE_STRINGS_H_

#include <cstdarg>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvenna::base {

// printf into a std::string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string VFormat(const char* format, va_list args);

// `text` with every occurrence of `from` replaced by `to` (unchanged when
// `from` is empty).
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// The Unicode replacement character, which DecodeRune gives for a byte that
// starts no valid UTF-8 sequence.
inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the UTF-8 rune at s[i] and its width; an invalid byte (overlong
// forms, surrogates and values past U+10FFFF included) is kRuneError of
// width 1.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i);

// Whether a rune is printed as it is by Quote.
bool IsPrint(char32_t r);

// `text` as one line of the service log: each control character (bytes
// below 0x20, and 0x7f) written as an escape, a line feed as \n and the
// others as \xNN, but for one line feed at the very end, which ends the
// line. Text from outside (etcd values, node reasons, topic names) then
// cannot end a line and forge the next. nullopt when nothing needs one.
std::optional<std::string> EscapeControls(std::string_view text);

// `text` in double quotes with backslash escapes (\", \\, \n, \x00, \u0085,
// and \xff for each invalid byte), as error texts show values.
std::string Quote(std::string_view text);

}  // namespace orvenna::base

#endif  // ORVENNA_BASE_STRINGS_H_
