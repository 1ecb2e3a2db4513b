// Formats arbitrary bytes with both formatters and writes the documents:
// nothing may crash, every document must be valid JSON in valid UTF-8, and
// each keyword of a service line must have the value FindKeyword gives it
// (the service formatter finds all eleven in one pass).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "record/document.h"
#include "record/formatters.h"

namespace {

void CheckDocument(const orvenna::record::Record& m) {
  std::string doc = orvenna::record::Document(m);
  // nlohmann rejects invalid UTF-8 inside strings, so this checks both.
  auto parsed = nlohmann::json::parse(doc, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object() || parsed.size() != m.size()) std::abort();
}

// Each keyword's value in the service record against FindKeyword's.
void CheckKeywords(std::string_view message, const orvenna::record::Record& m) {
  const size_t colon = message.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view rest = message.substr(colon);
  if (rest.find('[') == std::string_view::npos) return;
  for (std::string_view keyword : orvenna::record::kServiceKeywords) {
    std::string_view want;
    orvenna::record::FindKeyword(rest, keyword, &want);
    const std::string_view* got = m.FindText(keyword);
    if (got == nullptr || *got != want) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the topic, the rest the message.
  size_t cut = input.find('\n');
  std::string_view topic = cut == std::string_view::npos ? "fuzz_service" : input.substr(0, cut);
  std::string_view message = cut == std::string_view::npos ? input : input.substr(cut + 1);
  const orvenna::record::Record service = orvenna::record::FormatServiceLine(topic, message);
  CheckDocument(service);
  CheckKeywords(message, service);
  CheckDocument(orvenna::record::FormatDefaultLine(topic, message));
  return 0;
}
