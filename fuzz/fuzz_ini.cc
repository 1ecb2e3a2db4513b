// Parses arbitrary bytes as a settings file and maps them onto the settings
// record: nothing may crash, and every failure must be one of the reader's
// own error texts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/settings.h"
#include "settings/ini.h"

namespace {

bool IsReaderError(std::string_view error) {
  static constexpr std::string_view kPrefixes[] = {
      "unclosed section: ", "key-value delimiter not found: ", "missing closing key quote: ",
      "missing closing key quote from \""};
  if (error == "empty section name" || error == "error creating new key: empty key name") return true;
  for (std::string_view prefix : kPrefixes) {
    if (error.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  orvenna::base::Result<orvenna::ini::File> result = orvenna::ini::Parse(input);
  if (!result.ok()) {
    if (!IsReaderError(result.error())) std::abort();
    return 0;
  }
  if (!result.error().empty()) std::abort();
  orvenna::base::Result<orvenna::settings::Settings> conf = orvenna::settings::MapSettings(*result);
  if (!conf.ok() && conf.error().rfind("invalid setting [", 0) != 0) std::abort();
  if (conf.ok() && conf->Kafka.Address.size() > orvenna::ini::kMaxResolvedValueSize) std::abort();
  orvenna::ini::ParseInt64(input);
  return 0;
}
