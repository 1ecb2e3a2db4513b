#include "record/formatters.h"

#include <cstdint>

#include "record/timestamp.h"

namespace orvenna::record {
namespace {

constexpr size_t kKeywords = kServiceKeywords.size();
using KeywordValues = std::array<std::string_view, kKeywords>;

// A keyword's place in kServiceKeywords.
consteval size_t IndexOf(std::string_view keyword) {
  for (size_t k = 0; k < kKeywords; ++k) {
    if (kServiceKeywords[k] == keyword) return k;
  }
  throw "not a keyword";
}

// For each byte, the keywords whose name ends in it, one bit each.
constexpr std::array<uint16_t, 256> MakeEndings() {
  std::array<uint16_t, 256> endings{};
  for (size_t k = 0; k < kKeywords; ++k) {
    endings[static_cast<unsigned char>(kServiceKeywords[k].back())] |= static_cast<uint16_t>(1u << k);
  }
  return endings;
}
constexpr std::array<uint16_t, 256> kEndings = MakeEndings();

// The value of every keyword in `rest`, as FindKeyword gives it, in one
// pass over the brackets: a keyword's leftmost "keyword[" is the first "["
// that its name ends right before, and its value the text up to the next
// "]" (none without one). A keyword without a match keeps the empty text.
KeywordValues FindKeywords(std::string_view rest) {
  KeywordValues values{};
  uint32_t left = (1u << kKeywords) - 1;  // not met yet
  for (size_t open = rest.find('['); open != std::string_view::npos && left != 0; open = rest.find('[', open + 1)) {
    if (open == 0) continue;
    const std::string_view before = rest.substr(0, open);
    for (uint32_t candidates = kEndings[static_cast<unsigned char>(before.back())] & left; candidates != 0;
         candidates &= candidates - 1) {
      const size_t k = static_cast<size_t>(__builtin_ctz(candidates));
      if (!before.ends_with(kServiceKeywords[k])) continue;
      left &= ~(1u << k);
      FirstBracketed(rest.substr(open), &values[k]);
    }
  }
  return values;
}

}  // namespace

bool FirstBracketed(std::string_view text, std::string_view* group) {
  size_t open = text.find('[');
  if (open == std::string_view::npos) return false;
  size_t close = text.find(']', open + 1);
  if (close == std::string_view::npos) return false;
  *group = text.substr(open + 1, close - open - 1);
  return true;
}

bool FindKeyword(std::string_view rest, std::string_view keyword, std::string_view* value) {
  // The leftmost "keyword[" decides: when no "]" follows it, none follows a
  // later one either.
  for (size_t from = 0;;) {
    size_t at = rest.find(keyword, from);
    if (at == std::string_view::npos) return false;
    size_t open = at + keyword.size();
    if (open < rest.size() && rest[open] == '[') {
      return FirstBracketed(rest.substr(open), value);
    }
    from = at + 1;
  }
}

void FormatServiceLine(std::string_view source_key, std::string_view message, Record* m) {
  size_t colon = message.find(':');
  if (colon == std::string_view::npos) return FormatDefaultLine(source_key, message, m);
  std::string_view rest = message.substr(colon);
  size_t bracket = rest.find('[');
  if (bracket == std::string_view::npos) return FormatDefaultLine(source_key, message, m);

  m->Clear();
  m->Reserve(17);  // sixteen fields, and source from the chain
  const KeywordValues v = FindKeywords(rest);
  // In byte order of the names: the record is filled in the order it keeps.
  m->Set("clientIp", v[IndexOf("clientIp")]);
  m->Set("cookie", v[IndexOf("cookie")]);
  m->Set("created_at", ParseWfTime(rest.substr(0, bracket)));
  m->Set("errmsg", v[IndexOf("errmsg")]);
  m->Set("errno", v[IndexOf("errno")]);
  m->Set("host", v[IndexOf("host")]);
  m->Set("level", message.substr(0, colon));
  m->Set("logId", v[IndexOf("logId")]);
  m->Set("optime", v[IndexOf("optime")]);
  m->Set("project", "zorbel-service");
  m->Set("refer", v[IndexOf("refer")]);
  m->Set("request_params", v[IndexOf("request_params")]);
  m->Set("topic", source_key);
  m->Set("ua", v[IndexOf("ua")]);
  m->Set("uri", v[IndexOf("uri")]);
}

void FormatDefaultLine(std::string_view source_key, std::string_view message, Record* m) {
  m->Clear();
  m->Reserve(3);  // two fields, and source from the chain
  m->Set("message", message);
  m->Set("topic", source_key);
}

Record FormatServiceLine(std::string_view source_key, std::string_view message) {
  Record m;
  FormatServiceLine(source_key, message, &m);
  return m;
}

Record FormatDefaultLine(std::string_view source_key, std::string_view message) {
  Record m;
  FormatDefaultLine(source_key, message, &m);
  return m;
}

}  // namespace orvenna::record
