// Writes JSON strings the way our documents need them: quotation mark and
// backslash escaped; \n, \r, \t; other control characters as \u00XX; <, >
// and & as \u003c, \u003e, \u0026 (HTML-safe); U+2028 and U+2029 escaped;
// each byte that is not part of valid UTF-8 as \ufffd. Everything else is
// copied as it is. Pure functions; any thread may call them.
#ifndef ORVENNA_BASE_JSON_WRITER_H_
#define ORVENNA_BASE_JSON_WRITER_H_

#include <string>
#include <string_view>

namespace orvenna::base {

// Appends `text` as a quoted JSON string.
void AppendJsonString(std::string_view text, std::string* out);

}  // namespace orvenna::base

#endif  // ORVENNA_BASE_JSON_WRITER_H_
