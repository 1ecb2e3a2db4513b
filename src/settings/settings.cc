/*
 * Builds the service's Settings from an INI file and refuses values that cannot work, alone or
 * together. Load drives the order: parse the file, log notes on names nothing reads, map the keys,
 * check them against each other, and last read the secret files and probe the TLS files. While
 * mapping, one Reader per section writes into the same record, and all of them share one error
 * string in which the first fault stays. The checks must come before the files are read, because
 * reading a password file fills the password field, and the two could then no longer be told
 * apart.
 */
#include "settings/settings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "elasticsearch/address.h"
#include "elasticsearch/index_name.h"

namespace orvenna::settings {

namespace {

// Reads one section's keys, keeping the first error.
class Reader {
 public:
  // Keeps references and pointers only, so the file, the section's name and the error string must
  // outlive the Reader. The string must start empty, since a text in it counts as a fault already
  // found.
  Reader(const ini::File& file, std::string_view section, std::string* error)
      : file_(file), section_(section), error_(error) {}

  // An absent key leaves the field's default, but a key given with no value overwrites it with an
  // empty text. The typed readers below differ: they go through NonEmpty and keep the default in
  // both cases.
  void Text(std::string_view key, std::string* field) {
    if (auto value = file_.Value(section_, key)) *field = std::move(*value);
  }

  // As Text for a key whether it was given (with a value) or not.
  bool Given(std::string_view key) const {
    std::optional<std::string> value = file_.Value(section_, key);
    return value && !value->empty();
  }

  // The keys every section takes for TLS toward its peer.
  void TlsKeys(settings::Tls* tls) {
    Text("ca_file", &tls->CaFile);
    Text("cert_file", &tls->CertFile);
    Text("key_file", &tls->KeyFile);
    Text("key_password", &tls->KeyPassword);
    Bool("verify", &tls->Verify);
  }

  // A user and its password, given or in a file (read later: ReadFiles).
  void LoginKeys(Login* login) {
    // Only the path is stored for password_file here; the password stays empty until ReadFiles.
    Text("username", &login->Username);
    Text("password", &login->Password);
    Text("password_file", &login->PasswordFile);
  }

  // Fails the key with `why`; a secret's value is shown masked.
  void Refuse(std::string_view key, const std::string& value, const std::string& why) { Fail(key, value, why); }

  void Bool(std::string_view key, bool* field) {
    std::optional<std::string> value = NonEmpty(key);
    if (!value) return;
    std::string lower = Lower(*value);
    if (lower == "true" || lower == "1" || lower == "yes" || lower == "on") {
      *field = true;
    } else if (lower == "false" || lower == "0" || lower == "no" || lower == "off") {
      *field = false;
    } else {
      Fail(key, *value, "it must be true or false (also 1/0, yes/no, on/off)");
    }
  }

  // An integer from `min` to `max`. The upper bounds keep durations and
  // sizes far from where a clock's nanoseconds or a byte count overflow.
  void Int(std::string_view key, int64_t min, int64_t max, int64_t* field) {
    // ParseInt64 also takes signs, prefixes and underscores, so 0x10 is 16 and 010 is 8. A text
    // that is no number gets the same message as one below the minimum.
    std::optional<std::string> value = NonEmpty(key);
    if (!value) return;
    std::optional<int64_t> n = ini::ParseInt64(*value);
    if (!n || *n < min) {
      Fail(key, *value, base::Format("it must be a whole number of at least %lld", static_cast<long long>(min)));
      return;
    }
    if (*n > max) {
      Fail(key, *value, base::Format("it must be a whole number of at most %lld", static_cast<long long>(max)));
      return;
    }
    *field = *n;
  }

  // The names in choices must be in lower case, since the value is lowered before it is compared;
  // Gzip in the file thus matches gzip.
  template <typename T>
  void Choice(std::string_view key, std::initializer_list<std::pair<const char*, T>> choices, T* field) {
    std::optional<std::string> value = NonEmpty(key);
    if (!value) return;
    std::string lower = Lower(*value);
    std::string names;
    for (const auto& [name, choice] : choices) {
      if (lower == name) {
        *field = choice;
        return;
      }
      // Gathers the names passed over for the message, which for the compression key ends as "it
      // must be none or gzip".
      names += names.empty() ? name : std::string(" or ") + name;
    }
    Fail(key, *value, "it must be " + names);
  }

  // A count from 1 to kMaxWorkers, or "auto".
  void Workers(std::string_view key, int64_t* count, bool* automatic) {
    // "auto" sets only the flag and a number sets only the count, so the other field keeps what it
    // held.
    std::optional<std::string> value = NonEmpty(key);
    if (!value) return;
    if (Lower(*value) == "auto") {
      *automatic = true;
      return;
    }
    std::optional<int64_t> n = ini::ParseInt64(*value);
    if (!n || *n < 1 || *n > kMaxWorkers) {
      Fail(key, *value, base::Format("it must be auto or a whole number from 1 to %lld", static_cast<long long>(kMaxWorkers)));
      return;
    }
    *count = *n;
  }

  // A SASL mechanism of those the service names, in the client's spelling.
  void Mechanism(std::string_view key, std::string* field) {
    std::optional<std::string> value = NonEmpty(key);
    if (!value) return;
    // Compared in upper case, and the listed name is what gets stored: scram-sha-256 in the file
    // becomes SCRAM-SHA-256.
    std::string upper = *value;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    for (const char* name : {"PLAIN", "SCRAM-SHA-256", "SCRAM-SHA-512"}) {
      if (upper == name) {
        *field = name;
        return;
      }
    }
    Fail(key, *value,
         "it must be PLAIN, SCRAM-SHA-256 or SCRAM-SHA-512 (others, such as OAUTHBEARER, through "
         "sasl.mechanism in [librdkafka])");
  }

  // A name of letters, digits, '.', '_' and '-', 1 to kMaxInstanceIdSize.
  void InstanceId(std::string_view key, std::string* field) {
    std::optional<std::string> value = NonEmpty(key);
    if (!value) return;
    // The characters are taken as unsigned char because std::isalnum is undefined for negative
    // values, which bytes above 127 can be in a plain char.
    const bool plain = std::all_of(value->begin(), value->end(), [](unsigned char c) {
      return std::isalnum(c) || c == '.' || c == '_' || c == '-';
    });
    if (!plain || value->size() > kMaxInstanceIdSize) {
      Fail(key, *value,
           base::Format("it must be 1 to %zu letters, digits, '.', '_' or '-'", kMaxInstanceIdSize));
      return;
    }
    *field = *value;
  }

  // A value that T::Parse reads (an index name, a time window), which
  // fails with its own "invalid setting ..." text.
  template <typename T>
  void Parsed(std::string_view key, T* field) {
    std::optional<std::string> value = NonEmpty(key);
    if (!value) return;
    base::Result<T> parsed = T::Parse(*value);
    if (!parsed.ok()) {
      // T::Parse has worded the whole message already, so it does not go through Fail, and the
      // rule that the first error stays is repeated here.
      if (error_->empty()) *error_ = parsed.error();
      return;
    }
    *field = std::move(*parsed);
  }

 private:
  // Makes a key without a value count as absent, so that "timeout =" keeps the default instead of
  // failing as a number.
  std::optional<std::string> NonEmpty(std::string_view key) {
    std::optional<std::string> value = file_.Value(section_, key);
    if (value && value->empty()) return std::nullopt;
    return value;
  }

  static std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  }

  void Fail(std::string_view key, const std::string& value, const std::string& why) {
    // Later faults are dropped. This matters beyond brevity: a key that failed leaves its field at
    // the default, and a check that runs afterwards may then object to other keys merely because
    // of that.
    if (!error_->empty()) return;
    // The message goes to the caller as text, so a secret is replaced before it is formatted. The
    // section and the key are views without a terminating null, hence their lengths in the format.
    const std::string shown = IsSecretKey(key) ? std::string(kMaskedSecret) : value;
    *error_ = base::Format("invalid setting [%.*s] %.*s = %s: %s", static_cast<int>(section_.size()),
                           section_.data(), static_cast<int>(key.size()), key.data(),
                           base::Quote(shown).c_str(), why.c_str());
  }

  // A new key that holds a secret must be added here, or its value appears in error texts. The
  // *_file keys are left out, as their values are paths.
  static bool IsSecretKey(std::string_view key) {
    return key == "password" || key == "key_password" || key == "api_key";
  }

  const ini::File& file_;
  std::string_view section_;
  std::string* error_;
};

bool IsSasl(KafkaSecurity protocol) {
  return protocol == KafkaSecurity::kSaslPlaintext || protocol == KafkaSecurity::kSaslSsl;
}

bool IsTls(KafkaSecurity protocol) { return protocol == KafkaSecurity::kSsl || protocol == KafkaSecurity::kSaslSsl; }

// The spellings are those MapOnto accepts for security_protocol, so a message shows the value as a
// user would write it. The last return serves a value outside the enumerators.
const char* ProtocolName(KafkaSecurity protocol) {
  switch (protocol) {
    case KafkaSecurity::kPlaintext: return "plaintext";
    case KafkaSecurity::kSsl: return "ssl";
    case KafkaSecurity::kSaslPlaintext: return "sasl_plaintext";
    case KafkaSecurity::kSaslSsl: return "sasl_ssl";
  }
  return "plaintext";
}

// The first TLS key of `tls` that was set, with its value; none when none.
std::optional<std::pair<const char*, std::string>> FirstTlsKey(const Tls& tls) {
  if (!tls.CaFile.empty()) return std::make_pair("ca_file", tls.CaFile);
  if (!tls.CertFile.empty()) return std::make_pair("cert_file", tls.CertFile);
  if (!tls.KeyFile.empty()) return std::make_pair("key_file", tls.KeyFile);
  if (!tls.KeyPassword.empty()) return std::make_pair("key_password", tls.KeyPassword);
  // verify counts as set only when it is false; "verify = true" cannot be told from the default of
  // a field that is true, and goes unnoticed.
  if (!tls.Verify) return std::make_pair("verify", std::string("false"));
  return std::nullopt;
}

// A user with a password, and a password with a user; a password given
// once. `extra` names what else may stand for the password.
void CheckLogin(Reader& keys, const Login& login) {
  // Relies on ReadFiles not having run: afterwards a password taken from its file would look like
  // one given twice.
  if (!login.Password.empty() && !login.PasswordFile.empty()) {
    keys.Refuse("password_file", login.PasswordFile, "it and password exclude each other");
  }
  const bool has_password = !login.Password.empty() || !login.PasswordFile.empty();
  if (!login.Username.empty() && !has_password) {
    keys.Refuse("username", login.Username, "it needs password or password_file");
  }
  if (login.Username.empty() && has_password) {
    // Both refusals may run, but the first one stays, so password_file is blamed only when
    // password is empty.
    if (!login.Password.empty()) keys.Refuse("password", login.Password, "it needs username");
    keys.Refuse("password_file", login.PasswordFile, "it needs username");
  }
}

void CheckKafka(Reader& keys, const Kafka& kafka, const ClientProperties& properties) {
  CheckLogin(keys, kafka.Sasl);
  const char* protocol = ProtocolName(kafka.SecurityProtocol);
  // The mechanism may also come from the free-form [librdkafka] section, under either of two
  // property names.
  const bool mechanism_elsewhere = std::any_of(properties.begin(), properties.end(), [](const auto& p) {
    return p.first == "sasl.mechanism" || p.first == "sasl.mechanisms";
  });
  if (IsSasl(kafka.SecurityProtocol)) {
    // With the mechanism in [librdkafka] alone, no username is asked for here. With sasl_mechanism
    // set, a username is required, and CheckLogin has seen to its password.
    if (kafka.SaslMechanism.empty() && !mechanism_elsewhere) {
      keys.Refuse("security_protocol", protocol,
                  "it needs sasl_mechanism (PLAIN, SCRAM-SHA-256 or SCRAM-SHA-512), or sasl.mechanism in "
                  "[librdkafka]");
    } else if (!kafka.SaslMechanism.empty() && kafka.Sasl.Username.empty()) {
      keys.Refuse("security_protocol", protocol, "it needs username and password (or password_file)");
    }
  } else {
    // Keys that would have no effect are refused rather than ignored, so that nobody believes a
    // login is in use when the protocol has none.
    const std::string why = std::string("nothing uses it: security_protocol is ") + protocol;
    if (!kafka.SaslMechanism.empty()) keys.Refuse("sasl_mechanism", kafka.SaslMechanism, why);
    // Testing the username is enough: CheckLogin has already refused a password without one.
    if (!kafka.Sasl.Username.empty()) keys.Refuse("username", kafka.Sasl.Username, why);
  }
  if (!IsTls(kafka.SecurityProtocol)) {
    if (auto key = FirstTlsKey(kafka.Tls)) {
      keys.Refuse(key->first, key->second, std::string("nothing uses it: security_protocol is ") + protocol);
    }
  }
}

void CheckEs(Reader& keys, const Es& es) {
  CheckLogin(keys, es.Basic);
  // A list that does not parse is not reported here. Both flags then stay false, and the TLS check
  // below is skipped, since nothing is known about the schemes.
  base::Result<std::vector<elasticsearch::NodeUrl>> nodes = elasticsearch::ParseAddressList(es.Address);
  bool https = false;
  bool url_credentials = false;
  if (nodes.ok()) {
    for (const elasticsearch::NodeUrl& node : *nodes) {
      // One https node among several is enough to give the TLS keys a use.
      https = https || node.url.starts_with("https://");
      url_credentials = url_credentials || node.has_credentials;
    }
  }
  // The user would otherwise be given twice, once in the address and once by the key.
  if (url_credentials && !es.Basic.Username.empty()) {
    keys.Refuse("username", es.Basic.Username, "the address holds credentials already");
  }
  if (!es.ApiKey.empty() && !es.ApiKeyFile.empty()) {
    keys.Refuse("api_key_file", es.ApiKeyFile, "it and api_key exclude each other");
  }
  if ((!es.ApiKey.empty() || !es.ApiKeyFile.empty()) && (!es.Basic.Username.empty() || url_credentials)) {
    // With both an API key and its file set, the earlier refusal has already taken the error
    // string. Here the key is named first and the file only when there is no key.
    if (!es.ApiKey.empty()) keys.Refuse("api_key", es.ApiKey, "it excludes basic credentials (username, or a user in the address)");
    keys.Refuse("api_key_file", es.ApiKeyFile, "it excludes basic credentials (username, or a user in the address)");
  }
  if (!https && nodes.ok() && !nodes->empty()) {
    if (auto key = FirstTlsKey(es.Tls)) keys.Refuse(key->first, key->second, "nothing uses it: no address is https://");
  }
}

void CheckEtcd(Reader& keys, const Etcd& etcd) {
  CheckLogin(keys, etcd.User);
  // Without "://" find returns npos and substr yields the whole address; the test for "://" below
  // keeps an address that is just "https" from counting as TLS.
  std::string scheme = etcd.Address.substr(0, etcd.Address.find("://"));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool tls = etcd.Address.find("://") != std::string::npos && (scheme == "https" || scheme == "unixs");
  if (!tls) {
    if (auto key = FirstTlsKey(etcd.Tls)) {
      keys.Refuse(key->first, key->second, "nothing uses it: the address is not https:// or unixs://");
    }
  }
}

}  // namespace

// The record, with `*error` set by the first value a key cannot take.
Settings MapOnto(const ini::File& file, std::string* error) {
  // Starts from the record's defaults; each call below replaces a field only when the file has
  // something for it.
  Settings conf;
  Reader kafka(file, "kafka", error);
  kafka.Text("address", &conf.Kafka.Address);
  kafka.Choice<Delivery>("delivery", {{"at-most-once", Delivery::kAtMostOnce}, {"at-least-once", Delivery::kAtLeastOnce}},
                         &conf.Kafka.Delivery);
  kafka.Choice<KafkaSecurity>("security_protocol",
                              {{"plaintext", KafkaSecurity::kPlaintext},
                               {"ssl", KafkaSecurity::kSsl},
                               {"sasl_plaintext", KafkaSecurity::kSaslPlaintext},
                               {"sasl_ssl", KafkaSecurity::kSaslSsl}},
                              &conf.Kafka.SecurityProtocol);
  kafka.Mechanism("sasl_mechanism", &conf.Kafka.SaslMechanism);
  kafka.LoginKeys(&conf.Kafka.Sasl);
  kafka.TlsKeys(&conf.Kafka.Tls);
  kafka.InstanceId("instance_id", &conf.Kafka.InstanceId);
  kafka.Int("fetch_wait_ms", kMinFetchWaitMs, kMaxFetchWaitMs, &conf.Kafka.FetchWaitMs);
  if (const ini::File::Keys* properties = file.FindSection("librdkafka")) {
    for (const auto& [name, raw] : *properties) {
      // The names pass through unchecked, in the sorted order of the map. References are resolved
      // as for other keys; the fallback to raw is not reached, as the name was just found in that
      // section.
      conf.Librdkafka.emplace_back(name, file.Value("librdkafka", name).value_or(raw));
    }
  }

  Reader etcd(file, "etcd", error);
  etcd.Text("address", &conf.Etcd.Address);
  etcd.Bool("watch", &conf.Etcd.Watch);
  // The three files are read one by one instead of through TlsKeys, because [etcd] takes neither
  // key_password nor verify. KnownSections leaves those two out as well, so Notes reports them.
  etcd.Text("ca_file", &conf.Etcd.Tls.CaFile);
  etcd.Text("cert_file", &conf.Etcd.Tls.CertFile);
  etcd.Text("key_file", &conf.Etcd.Tls.KeyFile);
  etcd.LoginKeys(&conf.Etcd.User);

  Reader es(file, "es", error);
  es.Text("address", &conf.Es.Address);
  // Does not use Int: a text that is no number becomes 0 instead of stopping the start, and Notes
  // logs it. An empty value becomes 0 too, without a note, while an absent key keeps the default.
  if (auto value = file.Value("es", "bulk_size")) {
    conf.Es.BulkSize = ini::ParseInt64(*value).value_or(0);
  }
  es.Int("timeout", 1, kMaxTimeoutSeconds, &conf.Es.Timeout);
  es.Choice<Compression>("compression", {{"none", Compression::kNone}, {"gzip", Compression::kGzip}},
                         &conf.Es.Compression);
  es.Parsed("index", &conf.Es.Index);
  es.Text("dead_letter", &conf.Es.DeadLetter);
  es.Int("dead_letter_max_mb", 1, kMaxDeadLetterMb, &conf.Es.DeadLetterMaxMb);
  es.Workers("workers", &conf.Es.Workers, &conf.Es.WorkersAuto);
  es.TlsKeys(&conf.Es.Tls);
  es.LoginKeys(&conf.Es.Basic);
  es.Text("api_key", &conf.Es.ApiKey);
  es.Text("api_key_file", &conf.Es.ApiKeyFile);
  es.Choice<OpType>("op_type", {{"index", OpType::kIndex}, {"create", OpType::kCreate}}, &conf.Es.OpType);
  es.Text("pipeline", &conf.Es.Pipeline);
  es.Parsed("index_time_window", &conf.Es.IndexTimeWindow);

  Reader output(file, "output", error);
  output.Bool("dump", &conf.Output.Dump);

  Reader metrics(file, "metrics", error);
  metrics.Text("address", &conf.Metrics.Address);
  metrics.Int("log_interval", 0, kMaxLogIntervalSeconds, &conf.Metrics.LogInterval);

  // What the keys say together, once each maps.
  CheckKafka(kafka, conf.Kafka, conf.Librdkafka);
  // The checks compare several keys, so they run only after every section is mapped. When more
  // than one fails, the order here decides which fault is reported.
  CheckEs(es, conf.Es);
  CheckEtcd(etcd, conf.Etcd);
  return conf;
}

// An empty string after mapping means success; otherwise the partly filled record is dropped and
// only the text is returned.
base::Result<Settings> MapSettings(const ini::File& file) {
  std::string invalid;
  Settings conf = MapOnto(file, &invalid);
  if (!invalid.empty()) return base::Invalid(invalid);
  return conf;
}

namespace {

// Every key the service reads, by section.
struct KnownSection {
  std::string_view name;
  // Empty for a section whose names are free-form; Notes then checks none of them.
  std::vector<std::string_view> keys;
};
const std::vector<KnownSection>& KnownSections() {
  // Must be kept in step with MapOnto: a key read there but missing here would take effect and
  // still be logged as unknown. The views point at string literals, which live as long as the
  // program.
  static const std::vector<KnownSection> known = {
      {"kafka",
       {"address", "delivery", "security_protocol", "sasl_mechanism", "username", "password", "password_file",
        "ca_file", "cert_file", "key_file", "key_password", "verify", "instance_id", "fetch_wait_ms"}},
      {"etcd", {"address", "watch", "ca_file", "cert_file", "key_file", "username", "password", "password_file"}},
      {"es",
       {"address", "bulk_size", "timeout", "compression", "index", "index_time_window", "dead_letter",
        "dead_letter_max_mb", "workers", "ca_file", "cert_file", "key_file", "key_password", "verify", "username",
        "password", "password_file", "api_key", "api_key_file", "op_type", "pipeline"}},
      {"output", {"dump"}},
      {"metrics", {"address", "log_interval"}},
      {"librdkafka", {}},
  };
  return known;
}

// Levenshtein's distance of two short names.
size_t Distance(std::string_view a, std::string_view b) {
  // One row stands for the whole table: after round i, row[j] is the distance between the first i
  // characters of a and the first j of b. The row starts as 0, 1, 2 and so on, the cost of
  // inserting j characters.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Keeps the value one row up and one column left, which the loop is about to overwrite.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      // The cheapest of deleting, inserting and replacing, the last being free when the characters
      // match. For "ab" against "b" the row goes from 0 1 to 1 1 and then 2 1, so the distance is
      // 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// ": did you mean <name>?" for the closest of `names` to `given`, or empty.
template <typename Names, typename Shown>
std::string Suggestion(std::string_view given, const Names& names, Shown shown) {
  std::string_view best;
  // Only names at a distance of 0 to 2 are suggested. Two swapped letters cost 2, so timeuot still
  // leads to timeout. The comparison below is strict, so the earlier of two equally close names
  // wins.
  size_t best_distance = 3;
  for (const auto& entry : names) {
    const std::string_view name = shown(entry);
    // A difference in case alone counts as none; by letters BULK_SIZE would be 8 away from
    // bulk_size and get no suggestion.
    const size_t distance = EqualIgnoringCase(given, name) ? 0 : Distance(given, name);
    if (distance < best_distance) {
      best = name;
      best_distance = distance;
    }
  }
  return best.empty() ? "" : ": did you mean " + std::string(best) + "?";
}

// The names that values of `keys` refer to with %(name)s.
void AddReferences(const ini::File::Keys& keys, std::set<std::string, std::less<>>* names) {
  for (const auto& [key, value] : keys) {
    // Works on the values as parsed, without resolving them: %(host)s:%(port)s adds host and port.
    for (size_t at = value.find("%("); at != std::string::npos; at = value.find("%(", at + 2)) {
      const size_t end = value.find(")s", at + 2);
      // With no ")s" after this point, no later reference can close either.
      if (end == std::string::npos) break;
      names->insert(value.substr(at + 2, end - at - 2));
    }
  }
}

// A fixed prefix and the only variable expanded; the slash is part of it, so a name that merely
// begins with the same letters does not match.
constexpr std::string_view kCredentialsDirectory = "$CREDENTIALS_DIRECTORY/";

// The path a `*_file` value names: below $CREDENTIALS_DIRECTORY when it
// begins with it.
base::Result<std::string> FilePath(const std::string& value) {
  // Any other value is returned as it stands. With the variable set to /run/creds,
  // $CREDENTIALS_DIRECTORY/es_key becomes /run/creds/es_key.
  if (!value.starts_with(kCredentialsDirectory)) return value;
  const char* folder = std::getenv("CREDENTIALS_DIRECTORY");
  if (folder == nullptr || *folder == '\0') {
    return base::Invalid("$CREDENTIALS_DIRECTORY is not set (systemd sets it for a unit with LoadCredential=)");
  }
  return std::string(folder) + "/" + value.substr(kCredentialsDirectory.size());
}

// Builds the same form of message as Reader's Fail, but without masking, since it is given paths
// and not secrets.
std::string Invalid(const char* section, const char* key, const std::string& value, const std::string& why) {
  return base::Format("invalid setting [%s] %s = %s: %s", section, key, base::Quote(value).c_str(), why.c_str());
}

// The content of the file `value` names, one line end at its end dropped;
// or, with `content` null, whether it can be read.
base::Status ReadFile(const char* section, const char* key, const std::string& value, std::string* content) {
  base::Result<std::string> path = FilePath(value);
  if (!path.ok()) return base::Invalid(Invalid(section, key, value, path.error()));
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    return base::Invalid(Invalid(section, key, value, base::Format("%s cannot be read: %s", path->c_str(), strerror(errno))));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return base::Invalid(Invalid(section, key, value, base::Format("%s cannot be read: %s", path->c_str(), strerror(errno))));
  }
  if (content == nullptr) return {};
  *content = text.str();
  // A line end left by an editor would otherwise become part of the password. Only one is dropped,
  // so a secret followed by two line feeds keeps the first. The two-byte form is tested first, as
  // the other branch would leave its carriage return behind.
  if (content->ends_with("\r\n")) {
    content->resize(content->size() - 2);
  } else if (content->ends_with('\n')) {
    content->pop_back();
  }
  return {};
}

base::Status ReadSecret(const char* section, const char* key, const std::string& path, std::string* secret) {
  // Without a path the secret is left alone, so a password written directly in the settings
  // survives.
  if (path.empty()) return {};
  return ReadFile(section, key, path, secret);
}

// The TLS files must be there and readable; their content is the client's
// to read. A path below $CREDENTIALS_DIRECTORY is expanded in place.
base::Status CheckTlsFiles(const char* section, Tls* tls) {
  for (auto [key, path] : {std::pair<const char*, std::string*>{"ca_file", &tls->CaFile},
                           {"cert_file", &tls->CertFile},
                           {"key_file", &tls->KeyFile}}) {
    if (path->empty()) continue;
    // After this succeeds, FilePath can be dereferenced on the next line without a test, since
    // ReadFile has just resolved the same value.
    if (base::Status readable = ReadFile(section, key, *path, nullptr); !readable.ok()) return readable;
    *path = *FilePath(*path);
  }
  return {};
}

}  // namespace

// Reports only and never fails: a misspelled key is logged, and the service goes on with that
// field's default.
std::vector<std::string> Notes(const ini::File& file) {
  std::vector<std::string> notes;
  std::set<std::string, std::less<>> referred;
  // References in default values count for every section, because a default value pulled into a
  // section looks up its own references there first.
  if (const ini::File::Keys* defaults = file.FindSection(ini::kDefaultSection)) AddReferences(*defaults, &referred);
  for (const auto& [section, keys] : file.Sections()) {
    // Keys of the default section may have any name, as they exist to be referred to.
    if (section == ini::kDefaultSection) continue;
    // A structured binding is captured by a name of its own: clang 14
    // refuses to capture the binding itself.
    const auto known = std::find_if(KnownSections().begin(), KnownSections().end(),
                                    [&name = section](const KnownSection& k) { return k.name == name; });
    if (known == KnownSections().end()) {
      notes.push_back("unknown setting section [" + section + "]" +
                      Suggestion(section, KnownSections(), [](const KnownSection& k) { return k.name; }));
      continue;
    }
    if (known->keys.empty()) continue;  // free-form
    // A fresh copy for each section, so a name that only [es] refers to does not excuse an unknown
    // key in [kafka].
    std::set<std::string, std::less<>> used = referred;
    AddReferences(keys, &used);
    for (const auto& [key, value] : keys) {
      // With host = node1 and address = %(host)s:9200 in [es], host is no known key but is
      // referred to, so it gets no note.
      if (std::find(known->keys.begin(), known->keys.end(), key) != known->keys.end() || used.count(key) > 0) continue;
      notes.push_back("unknown setting [" + section + "] " + key +
                      Suggestion(key, known->keys, [](std::string_view k) { return k; }));
    }
  }
  // Tests the resolved value just as MapOnto does, so the note appears exactly when a text that is
  // not empty was turned into 0.
  if (std::optional<std::string> bulk_size = file.Value("es", "bulk_size");
      bulk_size && !bulk_size->empty() && !ini::ParseInt64(*bulk_size)) {
    notes.push_back("[es] bulk_size = " + base::Quote(*bulk_size) + " is not a whole number: 0 is used");
  }
  return notes;
}

base::Status ReadFiles(Settings* conf) {
  // The braces run all seven steps, in this order, before the loop looks at the first result.
  // Later files are therefore read even after a failure, and the first failure in the list is
  // returned. The record may then be partly filled, and Load drops it.
  for (base::Status read : {ReadSecret("kafka", "password_file", conf->Kafka.Sasl.PasswordFile, &conf->Kafka.Sasl.Password),
                            ReadSecret("es", "password_file", conf->Es.Basic.PasswordFile, &conf->Es.Basic.Password),
                            ReadSecret("es", "api_key_file", conf->Es.ApiKeyFile, &conf->Es.ApiKey),
                            ReadSecret("etcd", "password_file", conf->Etcd.User.PasswordFile, &conf->Etcd.User.Password),
                            CheckTlsFiles("kafka", &conf->Kafka.Tls), CheckTlsFiles("es", &conf->Es.Tls),
                            CheckTlsFiles("etcd", &conf->Etcd.Tls)}) {
    if (!read.ok()) return read;
  }
  return {};
}

base::Result<Settings> Load(const std::string& path) {
  base::Result<ini::File> loaded = ini::Load(path);
  if (!loaded.ok()) {
    base::Log("load ini file error:  " + loaded.error());
    return base::Invalid("load settings failed: " + path + ": " + loaded.error());
  }
  // Logged before mapping, so that the hint about a misspelled key is there even when the settings
  // are refused next.
  for (const std::string& note : Notes(*loaded)) base::Log(note);
  base::Result<Settings> conf = MapSettings(*loaded);
  if (!conf.ok()) return conf;
  // Reached only with settings that passed the checks, so no file is opened for a configuration
  // that is refused anyway. The secrets are written into the record held by conf.
  if (base::Status read = ReadFiles(&*conf); !read.ok()) return read.failure();
  return conf;
}

}  // namespace orvenna::settings
