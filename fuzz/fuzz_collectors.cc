// Decodes arbitrary bytes as an agent's collector list: nothing may crash, a
// failure is either a syntax error (and then there is no list) or a type
// fault, and only null decodes to no list without an error.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/topics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  orvenna::agents::Decoded decoded = orvenna::agents::DecodeVendrikConfig(input);
  bool well_formed = nlohmann::json::accept(input.begin(), input.end());
  bool type_fault = decoded.error.rfind("json: cannot unmarshal ", 0) == 0;
  if (!well_formed) {
    if (decoded.list.has_value() || decoded.error.empty() || type_fault) std::abort();
    return 0;
  }
  if (!decoded.error.empty() && !type_fault) std::abort();
  if (!decoded.list.has_value() && decoded.error.empty()) {
    if (!nlohmann::json::parse(input.begin(), input.end()).is_null()) std::abort();
  }
  return 0;
}
