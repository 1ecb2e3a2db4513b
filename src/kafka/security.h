// How the service's Kafka clients reach secured brokers: TLS and SASL as the
// [kafka] keys name them, and the [librdkafka] section's properties as they
// stand. A ClientSecurity is a plain value that every reader's options carry
// a copy of; the functions here are pure and any thread may call them.
#ifndef ORVENNA_KAFKA_SECURITY_H_
#define ORVENNA_KAFKA_SECURITY_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <librdkafka/rdkafka.h>

#include "base/status.h"

namespace orvenna::kafka {

struct ClientSecurity {
  // security.protocol, in the client's own names: plaintext, ssl,
  // sasl_plaintext or sasl_ssl.
  std::string protocol = "plaintext";
  std::string sasl_mechanism;  // PLAIN, SCRAM-SHA-256 or SCRAM-SHA-512; empty: none named
  std::string username;
  std::string password;  // a secret
  // PEM files: the brokers' authority, and a client certificate and its key.
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  std::string key_password;  // a secret
  // Whether the brokers' certificates and host names are checked.
  bool verify = true;
  // Client properties set after the others, as they stand ([librdkafka]).
  std::vector<std::pair<std::string, std::string>> properties;

  bool Tls() const { return protocol == "ssl" || protocol == "sasl_ssl"; }
  bool Sasl() const { return protocol == "sasl_plaintext" || protocol == "sasl_ssl"; }
  // The mechanism the client logs in with: sasl_mechanism, else the
  // properties' sasl.mechanism or sasl.mechanisms; empty without SASL.
  std::string Mechanism() const;
};

// What stands in a text for a secret value.
inline constexpr char kMaskedValue[] = "xxxxx";

// Whether a client property's value is never shown: its name holds
// "password", "secret" or "key".
bool IsSecretProperty(std::string_view name);

// Why the property `name` may not be set in [librdkafka] ("the service sets
// it itself", or the [kafka] key that sets it); nullopt when it may.
// sasl.mechanism(s) may be set when `security` names no sasl_mechanism.
std::optional<std::string> RefusalOf(std::string_view name, const ClientSecurity& security);

// Sets on `conf` the protocol, the TLS and SASL properties `security` names,
// then its [librdkafka] properties. Fails with the client's text, the value
// of a secret masked.
base::Status ApplySecurity(rd_kafka_conf_t* conf, const ClientSecurity& security);

// The start-up error of a [librdkafka] property the service cannot take:
// "invalid setting [librdkafka] <name> = "<value>": <why>", the value (also
// inside `why`) masked for a secret.
std::string InvalidProperty(std::string_view name, const std::string& value, const std::string& why);

// The start-up error of a client that would not be made with `security`,
// `text` being the client's reason: it names the [librdkafka] property or
// the [kafka] key whose property the reason names ("ssl.ca.location failed:
// ..." is ca_file's), else the [librdkafka] sasl.mechanism(s), else
// security_protocol. Secrets masked.
std::string InvalidClientSetting(const std::string& text, const ClientSecurity& security);

// `text` with every secret of `security` (the password, the key's password,
// the values of secret properties; those of four characters or more, so
// that a short one does not garble the text) replaced by kMaskedValue.
std::string WithoutSecrets(std::string text, const ClientSecurity& security);

}  // namespace orvenna::kafka

#endif  // ORVENNA_KAFKA_SECURITY_H_
