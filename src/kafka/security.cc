#include "kafka/security.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/strings.h"
#include "kafka/reader_internal.h"

namespace orvenna::kafka {
namespace {

// The properties the service sets for its own semantics: the group and its
// membership, the commits and offsets, the fetch and queue bounds the memory
// budget rests on, statistics (the lag), the client's log (kept off its
// standard error) and what the reader's error handling takes for granted
// (no end-of-partition events). Aliases are listed with their properties.
constexpr std::array<std::string_view, 27> kServiceOwned = {
    "bootstrap.servers",
    "metadata.broker.list",
    "group.id",
    "group.instance.id",
    "client.id",
    "enable.auto.commit",
    "auto.commit.enable",
    "auto.commit.interval.ms",
    "enable.auto.offset.store",
    "auto.offset.reset",
    "isolation.level",
    "partition.assignment.strategy",
    "statistics.interval.ms",
    "session.timeout.ms",
    "heartbeat.interval.ms",
    "max.poll.interval.ms",
    "fetch.min.bytes",
    "fetch.max.bytes",
    "max.partition.fetch.bytes",
    "fetch.message.max.bytes",
    "message.max.bytes",
    "queued.min.messages",
    "queued.max.messages.kbytes",
    "fetch.wait.max.ms",
    "topic.metadata.refresh.interval.ms",
    "log_level",
    "debug",
};

// Refused too: the reader would take each end of a partition for an error.
constexpr std::string_view kPartitionEof = "enable.partition.eof";

// The properties the [kafka] keys set, with the key that sets each.
struct NamedProperty {
  std::string_view property;
  std::string_view key;
};
constexpr NamedProperty kNamed[] = {
    {"security.protocol", "security_protocol"},
    {"sasl.username", "username"},
    {"sasl.password", "password (or password_file)"},
    {"ssl.ca.location", "ca_file"},
    {"ssl.certificate.location", "cert_file"},
    {"ssl.key.location", "key_file"},
    {"ssl.key.password", "key_password"},
    {"enable.ssl.certificate.verification", "verify"},
    {"ssl.endpoint.identification.algorithm", "verify"},
};

// The [kafka] keys' values, by the property each sets, for start-up errors.
struct KeyValue {
  std::string_view property;
  const char* key;
  const std::string& value;
};
std::vector<KeyValue> NamedValues(const ClientSecurity& security) {
  return {{"sasl.mechanisms", "sasl_mechanism", security.sasl_mechanism},
          {"sasl.username", "username", security.username},
          {"sasl.password", "password", security.password},
          {"ssl.ca.location", "ca_file", security.ca_file},
          {"ssl.certificate.location", "cert_file", security.cert_file},
          {"ssl.key.location", "key_file", security.key_file},
          {"ssl.key.password", "key_password", security.key_password}};
}

bool IsMechanismProperty(std::string_view name) { return name == "sasl.mechanism" || name == "sasl.mechanisms"; }

// `text` with `value` masked when the property `name` is a secret.
std::string Shown(std::string_view name, const std::string& value, std::string text) {
  if (!IsSecretProperty(name) || value.empty()) return text;
  return base::ReplaceAll(text, value, kMaskedValue);
}

}  // namespace

std::string ClientSecurity::Mechanism() const {
  if (!Sasl()) return "";
  if (!sasl_mechanism.empty()) return sasl_mechanism;
  for (const auto& [name, value] : properties) {
    if (IsMechanismProperty(name)) return value;
  }
  return "";
}

bool IsSecretProperty(std::string_view name) {
  return name.find("password") != std::string_view::npos || name.find("secret") != std::string_view::npos ||
         name.find("key") != std::string_view::npos;
}

std::optional<std::string> RefusalOf(std::string_view name, const ClientSecurity& security) {
  if (std::find(kServiceOwned.begin(), kServiceOwned.end(), name) != kServiceOwned.end() || name == kPartitionEof) {
    return "the service sets it itself";
  }
  if (IsMechanismProperty(name) && !security.sasl_mechanism.empty()) return "[kafka] sasl_mechanism sets it";
  for (const NamedProperty& named : kNamed) {
    if (named.property == name) return "[kafka] " + std::string(named.key) + " sets it";
  }
  return std::nullopt;
}

base::Status ApplySecurity(rd_kafka_conf_t* conf, const ClientSecurity& security) {
  base::Status set = internal::SetAll(conf, {{"security.protocol", security.protocol}});
  if (set.ok() && security.Sasl() && !security.sasl_mechanism.empty()) {
    set = internal::SetAll(conf, {{"sasl.mechanisms", security.sasl_mechanism}});
  }
  if (set.ok() && security.Sasl() && !security.username.empty()) {
    set = internal::SetAll(conf, {{"sasl.username", security.username}, {"sasl.password", security.password}});
  }
  if (set.ok() && security.Tls()) {
    // Both checks go together: a certificate of the authority is no proof
    // of the broker's name, and a name without a checked certificate none
    // either.
    set = internal::SetAll(conf, {{"enable.ssl.certificate.verification", security.verify ? "true" : "false"},
                                  {"ssl.endpoint.identification.algorithm", security.verify ? "https" : "none"}});
    for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"ssl.ca.location", security.ca_file},
                                      {"ssl.certificate.location", security.cert_file},
                                      {"ssl.key.location", security.key_file},
                                      {"ssl.key.password", security.key_password}}) {
      if (set.ok() && !value.empty()) set = internal::SetAll(conf, {{name, value}});
    }
  }
  if (!set.ok()) return base::Fail(WithoutSecrets(set.error(), security));
  char text[512];
  for (const auto& [name, value] : security.properties) {
    if (rd_kafka_conf_set(conf, name.c_str(), value.c_str(), text, sizeof(text)) != RD_KAFKA_CONF_OK) {
      return base::Fail(Shown(name, value, text));
    }
  }
  return {};
}

std::string InvalidProperty(std::string_view name, const std::string& value, const std::string& why) {
  const std::string shown = IsSecretProperty(name) ? std::string(kMaskedValue) : value;
  return "invalid setting [librdkafka] " + std::string(name) + " = " + base::Quote(shown) + ": " +
         Shown(name, value, why);
}

std::string InvalidClientSetting(const std::string& text, const ClientSecurity& security) {
  const std::string why = WithoutSecrets(text, security);
  for (const auto& [name, value] : security.properties) {
    if (why.find(name) != std::string::npos) return InvalidProperty(name, value, why);
  }
  for (const KeyValue& named : NamedValues(security)) {
    if (named.value.empty() || why.find(named.property) == std::string::npos) continue;
    const bool secret = std::string_view(named.key).ends_with("password");
    return base::Format("invalid setting [kafka] %s = %s: %s", named.key,
                        base::Quote(secret ? std::string(kMaskedValue) : named.value).c_str(), why.c_str());
  }
  // Checks of how the properties go together name none they blame ("Invalid
  // sasl.kerberos.kinit.cmd value" for GSSAPI): the mechanism chosen in
  // [librdkafka], else the protocol, is what brought them in.
  for (const auto& [name, value] : security.properties) {
    if (IsMechanismProperty(name)) return InvalidProperty(name, value, why);
  }
  return base::Format("invalid setting [kafka] security_protocol = %s: %s", base::Quote(security.protocol).c_str(),
                      why.c_str());
}

std::string WithoutSecrets(std::string text, const ClientSecurity& security) {
  constexpr size_t kShortest = 4;
  auto mask = [&](const std::string& secret) {
    if (secret.size() >= kShortest) text = base::ReplaceAll(text, secret, kMaskedValue);
  };
  mask(security.password);
  mask(security.key_password);
  for (const auto& [name, value] : security.properties) {
    if (IsSecretProperty(name)) mask(value);
  }
  return text;
}

}  // namespace orvenna::kafka
