#include "record/document.h"

#include "base/json_writer.h"
#include "record/timestamp.h"

namespace orvenna::record {

void AppendDocument(const Record& m, std::string* out) {
  size_t estimate = 2;
  for (const auto& [name, value] : m) {
    const auto* text = std::get_if<std::string_view>(&value);
    estimate += name.size() + (text ? text->size() : 40) + 6;
  }
  out->reserve(out->size() + estimate + estimate / 8);
  out->push_back('{');
  bool first = true;
  for (const auto& [name, value] : m) {  // already in byte order of names
    if (!first) out->push_back(',');
    first = false;
    base::AppendJsonString(name, out);
    out->push_back(':');
    if (const auto* text = std::get_if<std::string_view>(&value)) {
      base::AppendJsonString(*text, out);
    } else {
      out->push_back('"');
      AppendRfc3339(std::get<Timestamp>(value), out);
      out->push_back('"');
    }
  }
  out->push_back('}');
}

std::string Document(const Record& m) {
  std::string out;
  AppendDocument(m, &out);
  return out;
}

}  // namespace orvenna::record
