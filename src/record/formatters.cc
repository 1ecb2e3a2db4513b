#include "record/formatters.h"

#include "record/timestamp.h"

namespace orvenna::record {
namespace {

// The keywords of kServiceKeywords in groups by byte order of their
// names, so that a record is filled in the order it keeps its fields.
constexpr std::string_view kBeforeCreatedAt[] = {"clientIp", "cookie"};
constexpr std::string_view kBeforeLevel[] = {"errmsg", "errno", "host"};
constexpr std::string_view kBeforeProject[] = {"logId", "optime"};
constexpr std::string_view kBeforeTopic[] = {"refer", "request_params"};
constexpr std::string_view kAfterTopic[] = {"ua", "uri"};

void SetKeywords(std::string_view rest, const auto& keywords, Record* m) {
  for (std::string_view keyword : keywords) {
    std::string_view value;
    FindKeyword(rest, keyword, &value);  // a missing keyword leaves the empty text
    m->Set(keyword, value);
  }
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
  SetKeywords(rest, kBeforeCreatedAt, m);
  m->Set("created_at", ParseWfTime(rest.substr(0, bracket)));
  SetKeywords(rest, kBeforeLevel, m);
  m->Set("level", message.substr(0, colon));
  SetKeywords(rest, kBeforeProject, m);
  m->Set("project", "zorbel-service");
  SetKeywords(rest, kBeforeTopic, m);
  m->Set("topic", source_key);
  SetKeywords(rest, kAfterTopic, m);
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
