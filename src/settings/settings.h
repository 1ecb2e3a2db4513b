// The settings record of the service, loaded from its INI file by the
// service's run, which owns it and hands each unit its part. A plain value.
//
// Design of src/settings: no threads and no shared state. The main thread
// calls Load once, at start-up: the INI file is parsed (ini.h), mapped onto
// Settings with every value checked and parsed here, once (an index name, a
// time window), and the files the keys name are read (secrets into their
// fields). The run keeps the record on its frame for the life of the
// process and builds each unit's options from it; nothing watches or reads
// the file again. A failure is an "invalid setting ..." Status that the run
// turns into the fatal stop; secrets never appear in its text.
#ifndef ORVENNA_SETTINGS_SETTINGS_H_
#define ORVENNA_SETTINGS_SETTINGS_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "elasticsearch/index_name.h"
#include "settings/ini.h"

namespace orvenna::settings {

// When a message counts as delivered to Kafka: before it is handed on
// (its offset is committed first), or once Elasticsearch has its record.
enum class Delivery { kAtMostOnce, kAtLeastOnce };

enum class Compression { kNone, kGzip };

// TLS toward a peer, in any section: a private authority, a client
// certificate and its key (PEM files), the key's password (a secret), and
// whether the peer's certificate and host name are checked.
struct Tls {
  std::string CaFile;
  std::string CertFile;
  std::string KeyFile;
  std::string KeyPassword;
  bool Verify = true;
};

// A user and its password (a secret), in any section: the password given
// as `password`, or read from `password_file` at start.
struct Login {
  std::string Username;
  std::string Password;
  std::string PasswordFile;  // where Password was read from, if it was
};

// The client's own names for how a Kafka client speaks to the brokers.
enum class KafkaSecurity { kPlaintext, kSsl, kSaslPlaintext, kSaslSsl };

// Section "kafka": the brokers, several addresses separated by commas, the
// delivery mode (default at-most-once), TLS and SASL toward the brokers
// (default none: plain connections), the instance's static membership in
// its groups (default none: dynamic) and how long a broker may hold a fetch
// without data (0, unset: the mode decides).
struct Kafka {
  std::string Address;
  settings::Delivery Delivery = Delivery::kAtMostOnce;
  KafkaSecurity SecurityProtocol = KafkaSecurity::kPlaintext;
  std::string SaslMechanism;  // PLAIN, SCRAM-SHA-256, SCRAM-SHA-512; empty: none
  Login Sasl;
  settings::Tls Tls;
  std::string InstanceId;  // [A-Za-z0-9._-], 1 to kMaxInstanceIdSize; empty: none
  int64_t FetchWaitMs = 0;
};

// Section "librdkafka": client properties given to every Kafka client as
// they stand, in the order of their names (the Kafka unit refuses those
// the service sets itself).
using ClientProperties = std::vector<std::pair<std::string, std::string>>;

// Section "etcd": one endpoint (host:port, or an http, https, unix or unixs
// URL), whether the agents' lists are followed while running, TLS (with an
// https or unixs endpoint) and etcd's own user.
struct Etcd {
  std::string Address;
  bool Watch = false;
  settings::Tls Tls;
  Login User;
};

// How each record's action line asks the node to store it: "index" (a
// record read again replaces its own document) or "create" (for data
// streams, which take nothing else).
enum class OpType { kIndex, kCreate };

// Section "es": the Elasticsearch nodes and the bulk size (0 when absent or
// not an integer; no range check), and how requests are made.
struct Es {
  std::string Address;
  int64_t BulkSize = 0;
  int64_t Timeout = 30;  // seconds a bulk request may take
  settings::Compression Compression = Compression::kNone;
  // May hold the record's date: logs-%Y.%m.%d; parsed and checked here,
  // once.
  elasticsearch::IndexName Index = elasticsearch::IndexName::Parse("logs").value();
  std::string DeadLetter;  // a file for documents refused for good; none when empty
  int64_t DeadLetterMaxMb = 100;
  // Bulk requests under way at once: a fixed count; 0 (unset): the mode
  // decides (at least once adaptive, at most once 1); WorkersAuto: adaptive
  // (`workers = auto`).
  int64_t Workers = 0;
  bool WorkersAuto = false;
  settings::Tls Tls;    // with https nodes
  Login Basic;          // basic authentication, beside any in the address
  std::string ApiKey;   // sent as "Authorization: ApiKey <value>"; a secret
  std::string ApiKeyFile;
  settings::OpType OpType = OpType::kIndex;
  std::string Pipeline;  // an ingest pipeline for every bulk request; none when empty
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
// The most bulk requests under way at once: each holds a request and a
// connection per node.
inline constexpr int64_t kMaxWorkers = 16;
// An instance id's length: with a topic's name (up to 249 characters) it
// makes a group.instance.id.
inline constexpr size_t kMaxInstanceIdSize = 200;
// The bounds of a fetch's wait at the broker, milliseconds: below 100 an
// idle topic's fetches come back to back; 9000 is the longest the service
// has ever let them wait (below the 10 s the client gives a request).
inline constexpr int64_t kMinFetchWaitMs = 100;
inline constexpr int64_t kMaxFetchWaitMs = 9000;

struct Settings {
  settings::Kafka Kafka;
  ClientProperties Librdkafka;
  settings::Etcd Etcd;
  settings::Es Es;
  settings::Output Output;
  settings::Metrics Metrics;
};

// What stands in a start-up error for the value of a secret key.
inline constexpr char kMaskedSecret[] = "xxxxx";

// The record read from a parsed settings file. Missing sections and keys,
// and keys with empty values, leave their fields at their defaults; the
// addresses and bulk_size cannot fail to map. A value another key cannot
// take fails it with "invalid setting [section] key = "value": why" (the
// first such value).
base::Result<Settings> MapSettings(const ini::File& file);

// What a settings file holds that the service will not use, one line each:
// an unknown section or key, with the closest known name when there is one
// (an edit distance of at most 2, or another case: keys are case-sensitive),
// "unknown setting [es] adress: did you mean address?"; and a bulk_size that
// is no number, taken as 0. The keys of DEFAULT, keys that values refer to
// with %(name)s, and the section librdkafka are not unknown.
std::vector<std::string> Notes(const ini::File& file);

// Reads what the `*_file` keys name: the secrets (password_file,
// api_key_file) into their fields, and checks that the TLS files (ca_file,
// cert_file, key_file) can be read. A value beginning with
// "$CREDENTIALS_DIRECTORY/" is taken below that environment variable's
// folder (systemd's LoadCredential=). Fails with "invalid setting [section]
// key = "path": ..." naming the path and the reason, never the content.
base::Status ReadFiles(Settings* conf);

// Loads the settings file at `path`: parsed, mapped, then its files read. A
// file that cannot be read or parsed logs "load ini file error:  <error>"
// and fails with "load settings failed: <path>: <error>"; a value that its
// key cannot take fails with "invalid setting [section] key = ...".
base::Result<Settings> Load(const std::string& path);

}  // namespace orvenna::settings

#endif  // ORVENNA_SETTINGS_SETTINGS_H_
