// The settings record of the service and its one process-wide instance.
// `APPConfig` is filled once by etcd::Init on the main thread before any other
// thread starts; afterwards every thread only reads it.
#ifndef ORVENNA_CONF_SETTING_SETTING_H_
#define ORVENNA_CONF_SETTING_SETTING_H_

#include <cstdint>
#include <string>

#include "platform/ini/ini.h"

namespace orvenna::setting {

// Section "kafka": the brokers, several addresses separated by commas.
struct Kafka {
  std::string Address;
};

// Section "etcd": one endpoint (host:port, or an http, https, unix or unixs URL).
struct Etcd {
  std::string Address;
};

// Section "es": the Elasticsearch node and the bulk size (0 when absent or
// not an integer; no range check).
struct Es {
  std::string Address;
  int64_t BulkSize = 0;
};

struct OrvennaConf {
  setting::Kafka Kafka;
  setting::Etcd Etcd;
  setting::Es Es;
};

// Empty until etcd::Init has loaded the settings file.
extern OrvennaConf APPConfig;

// The record read from a parsed settings file: key "address" of sections
// "kafka", "etcd" and "es", and "bulk_size" of "es". Missing sections and keys
// leave their fields empty; mapping cannot fail.
OrvennaConf MapSettings(const platform::ini::File& file);

}  // namespace orvenna::setting

#endif  // ORVENNA_CONF_SETTING_SETTING_H_
