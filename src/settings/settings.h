// The settings record of the service, loaded from its INI file by the
// service's run, which owns it and hands each unit its part. A plain value.
#ifndef ORVENNA_SETTINGS_SETTINGS_H_
#define ORVENNA_SETTINGS_SETTINGS_H_

#include <cstdint>
#include <string>

#include "base/status.h"
#include "elasticsearch/index_name.h"
#include "settings/ini.h"

namespace orvenna::settings {

// When a message counts as delivered to Kafka: before it is handed on
// (its offset is committed first), or once Elasticsearch has its record.
enum class Delivery { kAtMostOnce, kAtLeastOnce };

enum class Compression { kNone, kGzip };

// Section "kafka": the brokers, several addresses separated by commas, and
// the delivery mode (default at-most-once).
struct Kafka {
  std::string Address;
  settings::Delivery Delivery = Delivery::kAtMostOnce;
};

// Section "etcd": one endpoint (host:port, or an http, https, unix or unixs
// URL), and whether the agents' lists are followed while running.
struct Etcd {
  std::string Address;
  bool Watch = false;
};

// Section "es": the Elasticsearch nodes and the bulk size (0 when absent or
// not an integer; no range check), and how requests are made.
struct Es {
  std::string Address;
  int64_t BulkSize = 0;
  int64_t Timeout = 30;  // seconds a bulk request may take
  settings::Compression Compression = Compression::kNone;
  std::string Index = "logs";  // may hold the record's date: logs-%Y.%m.%d
  std::string DeadLetter;      // a file for documents refused for good; none when empty
  int64_t DeadLetterMaxMb = 100;
  int64_t Workers = 1;  // bulk senders, each with one request under way at a time
  // A dated index takes the time a record is read instead of its own time
  // when that lies outside this window around it.
  elasticsearch::IndexTimeWindow IndexTimeWindow = {};
};

// Section "output": whether every record is printed on standard output.
struct Output {
  bool Dump = true;
};

// Section "metrics": where Prometheus metrics and the health check are
// served (nowhere when empty), and how often a summary line is logged
// (seconds; 0 never; unset, -1: 60 when an address is set).
struct Metrics {
  std::string Address;
  int64_t LogInterval = -1;
};

// The largest values of the numeric keys: an hour for a bulk request, a
// tebibyte for the dead-letter file, a day between summary lines, sixteen
// bulk senders.
inline constexpr int64_t kMaxTimeoutSeconds = 3600;
inline constexpr int64_t kMaxDeadLetterMb = int64_t{1} << 20;
inline constexpr int64_t kMaxLogIntervalSeconds = 86400;
// The most bulk senders: each holds a request and a connection per node.
inline constexpr int64_t kMaxWorkers = 16;

struct Settings {
  settings::Kafka Kafka;
  settings::Etcd Etcd;
  settings::Es Es;
  settings::Output Output;
  settings::Metrics Metrics;
};

// The record read from a parsed settings file. Missing sections and keys,
// and keys with empty values, leave their fields at their defaults; the
// addresses and bulk_size cannot fail to map. A value that another key
// cannot take sets `*error` to "invalid setting [section] key = "value":
// why" (the first such value) and leaves that field at its default.
Settings MapSettings(const ini::File& file, std::string* error = nullptr);

// Loads the settings file at `path`. A file that cannot be read or parsed
// logs "load ini file error:  <error>" and fails with "load settings
// failed: <path>: <error>"; a value that its key cannot take fails with
// "invalid setting [section] key = ...".
base::Result<Settings> Load(const std::string& path);

}  // namespace orvenna::settings

#endif  // ORVENNA_SETTINGS_SETTINGS_H_
