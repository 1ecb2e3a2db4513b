/*
 * Copies the text values of a parsed settings file into a typed record; a key that is absent
 * leaves its field at the default.
 */
#include "conf/setting/setting.h"

namespace orvenna::setting {

OrvennaConf APPConfig;

namespace {

void MapText(const platform::ini::File& file, std::string_view section, std::string_view key,
             std::string* field) {
  if (auto value = file.Value(section, key)) *field = std::move(*value);
}

}  // namespace

OrvennaConf MapSettings(const platform::ini::File& file) {
  OrvennaConf conf;
  MapText(file, "kafka", "address", &conf.Kafka.Address);
  MapText(file, "etcd", "address", &conf.Etcd.Address);
  MapText(file, "es", "address", &conf.Es.Address);
  if (auto value = file.Value("es", "bulk_size")) {
    // An absent size and one that does not parse both end as 0, so readers of the field cannot
    // tell them apart.
    conf.Es.BulkSize = platform::ini::ParseInt64(*value).value_or(0);
  }
  return conf;
}

}  // namespace orvenna::setting
