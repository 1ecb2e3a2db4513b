// How the Kafka clients reach secured brokers: what each [kafka] key sets on
// the client, which [librdkafka] properties are refused and why, secrets
// masked, and the start's check of what the client takes. No broker: the
// client's own configuration and a client made without one.
#include "kafka/security.h"

#include <fstream>
#include <map>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kafka/reader.h"

namespace orvenna::kafka {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Every property of `conf` that has a value, with it (rd_kafka_conf_dump),
// but the callbacks and handles the client lists among them.
std::map<std::string, std::string> Dump(rd_kafka_conf_t* conf) {
  // rd_kafka_conf_dump gives one flat array, each name followed by its value, and `count` is the
  // number of strings in it, not of pairs. Hence the steps of two below, and the bound on i + 1,
  // which keeps the value's index inside the array.
  size_t count = 0;
  const char** pairs = rd_kafka_conf_dump(conf, &count);
  std::map<std::string, std::string> all;
  for (size_t i = 0; i + 1 < count; i += 2) {
    const std::string name = pairs[i];
    // Callbacks and handles are pointers of the running process, not settings with a text of their
    // own, so comparing them between two configurations would tell nothing about a property.
    if (name.ends_with("_cb") || name == "default_topic_conf" || name == "opaque") continue;
    all[name] = pairs[i + 1];
  }
  // The array is librdkafka's and goes back through its own call. The map holds std::string copies
  // by now, so nothing in it points into the freed memory.
  rd_kafka_conf_dump_free(pairs, count);
  return all;
}

// The value of `name` in `conf`; empty when it has none.
std::string Get(rd_kafka_conf_t* conf, const std::string& name) {
  // The dump lists properties under their main names, so an alias such as sasl.mechanism is not
  // found here: ask for sasl.mechanisms. A property without a value and one set to the empty
  // string look the same to the caller.
  const std::map<std::string, std::string> all = Dump(conf);
  auto it = all.find(name);
  return it == all.end() ? "" : it->second;
}

// Whether the client knows a property of that name (it may refuse the
// value).
bool Known(const std::string& name) {
  ConfHandle conf(rd_kafka_conf_new());
  char text[512];
  // Only the result for an unknown name counts: a number or an enum may refuse the empty value,
  // and that still proves the name exists. The configuration is a throwaway one, so what the call
  // changes in it does not matter.
  return rd_kafka_conf_set(conf.get(), name.c_str(), "", text, sizeof(text)) != RD_KAFKA_CONF_UNKNOWN;
}

// The configuration a client of the service gets with `security`, in either delivery mode; the
// broker address is only text in it. If it cannot be made, the test is marked failed here and the
// caller gets a fresh default configuration, so its lookups still have a valid one to work on.
ConfHandle ConfOf(const ClientSecurity& security, bool at_least_once = false) {
  ReaderOptions options =
      ReaderOptions::For(at_least_once ? settings::Delivery::kAtLeastOnce : settings::Delivery::kAtMostOnce);
  options.security = security;
  base::Result<ConfHandle> made = NewClientConf("a:9092", "web_group", options);
  // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
  // function that returns a ConfHandle.
  EXPECT_TRUE(made.ok()) << made.error();
  return made.ok() ? std::move(*made) : ConfHandle(rd_kafka_conf_new());
}

// A base that the tests copy and change by single fields. It has no client certificate, so
// ssl.certificate.location is expected to stay empty. The test that needs these settings accepted
// by the client clears ca_file first, since nothing here writes that file.
ClientSecurity ScramOverTls() {
  ClientSecurity s;
  s.protocol = "sasl_ssl";
  s.sasl_mechanism = "SCRAM-SHA-512";
  s.username = "orvenna";
  s.password = "s3cret-passw0rd";
  s.ca_file = "/etc/orvenna/kafka-ca.pem";
  return s;
}

// The counterpart without SASL: no mechanism, username or password. Its key password differs from
// the password of ScramOverTls, so a mix-up of the two shows in a comparison.
ClientSecurity MutualTls() {
  ClientSecurity s;
  s.protocol = "ssl";
  s.ca_file = "/etc/orvenna/kafka-ca.pem";
  s.cert_file = "/etc/orvenna/client.pem";
  s.key_file = "/etc/orvenna/client.key";
  s.key_password = "k3y-passw0rd";
  return s;
}

// Builds one configuration for each case and looks up just the properties the case lists. The
// lists also name properties that must stay put, such as an empty sasl.username under mutual TLS,
// so a key that spills into a neighbouring property fails too.
TEST(ClientSecurityTest, EachKeySetsItsProperties) {
  // One key moves two properties: with verify off they become false and none, where the plain case
  // expects true and https.
  ClientSecurity unchecked = MutualTls();
  unchecked.verify = false;
  // sasl_mechanism stays unset, since a named one makes the same property under [librdkafka] a
  // refused one. The mechanism is given by its alias and expected back as sasl.mechanisms, and the
  // 250 must win over the 100 that the plain case expects.
  ClientSecurity through_properties;
  through_properties.protocol = "sasl_ssl";
  through_properties.properties = {{"sasl.mechanism", "OAUTHBEARER"},
                                   {"sasl.oauthbearer.config", "principal=orvenna"},
                                   {"reconnect.backoff.ms", "250"}};
  struct Case {
    const char* what;
    ClientSecurity security;
    std::map<std::string, std::string> want;
  } cases[] = {
      // Plain connections: no TLS or SASL property moves from the client's
      // own default.
      {"plaintext",
       {},
       {{"security.protocol", "plaintext"},
        {"sasl.mechanisms", "GSSAPI"},
        {"sasl.username", ""},
        {"ssl.ca.location", ""},
        {"ssl.certificate.location", ""},
        {"enable.ssl.certificate.verification", "true"},
        {"ssl.endpoint.identification.algorithm", "https"},
        {"reconnect.backoff.ms", "100"}}},
      {"SCRAM over TLS",
       ScramOverTls(),
       {{"security.protocol", "sasl_ssl"},
        {"sasl.mechanisms", "SCRAM-SHA-512"},
        {"sasl.username", "orvenna"},
        {"sasl.password", "s3cret-passw0rd"},
        {"ssl.ca.location", "/etc/orvenna/kafka-ca.pem"},
        {"ssl.certificate.location", ""},
        {"enable.ssl.certificate.verification", "true"},
        {"ssl.endpoint.identification.algorithm", "https"}}},
      {"mutual TLS",
       MutualTls(),
       {{"security.protocol", "ssl"},
        {"sasl.username", ""},
        {"ssl.ca.location", "/etc/orvenna/kafka-ca.pem"},
        {"ssl.certificate.location", "/etc/orvenna/client.pem"},
        {"ssl.key.location", "/etc/orvenna/client.key"},
        {"ssl.key.password", "k3y-passw0rd"}}},
      // Neither the certificate nor the host name is checked.
      {"verify = false",
       unchecked,
       {{"enable.ssl.certificate.verification", "false"}, {"ssl.endpoint.identification.algorithm", "none"}}},
      // [librdkafka] comes last: it may also tune a default of the service's.
      {"[librdkafka]",
       through_properties,
       {{"sasl.mechanisms", "OAUTHBEARER"},
        {"sasl.oauthbearer.config", "principal=orvenna"},
        {"sasl.username", ""},
        {"reconnect.backoff.ms", "250"}}},
  };
  for (const Case& c : cases) {
    ConfHandle conf = ConfOf(c.security);
    for (const auto& [name, value] : c.want) EXPECT_EQ(Get(conf.get(), name), value) << c.what << ": " << name;
  }
}

// The mechanism can come from two places: ScramOverTls has it in its own field, the OAUTHBEARER
// settings only among the properties. With neither, as in mutual TLS, the answer is empty.
TEST(ClientSecurityTest, TheMechanismIsTheNamedOneElseTheProperties) {
  EXPECT_EQ(ScramOverTls().Mechanism(), "SCRAM-SHA-512");
  ClientSecurity oauth;
  oauth.protocol = "sasl_plaintext";
  oauth.properties = {{"sasl.mechanisms", "OAUTHBEARER"}};
  EXPECT_EQ(oauth.Mechanism(), "OAUTHBEARER");
  EXPECT_EQ(MutualTls().Mechanism(), "");  // no SASL
}

// RefusalOf gives the reason a [librdkafka] property is refused, or nothing when it may be set.
// Where a [kafka] key covers the property, the reason names that key, so the user learns where to
// set it. Aliases stand beside the main names because both reach the same property in the client.
TEST(ClientSecurityTest, RefusesThePropertiesTheServiceSets) {
  const ClientSecurity named_mechanism = ScramOverTls();
  // With the key empty, both spellings of the mechanism become allowed: a refusal depends on the
  // other settings as well as on the name.
  ClientSecurity no_mechanism = ScramOverTls();
  no_mechanism.sasl_mechanism.clear();
  const std::string own = "the service sets it itself";
  struct Case {
    const char* name;
    // A reference, so both settings must outlive the table.
    const ClientSecurity& security;
    std::optional<std::string> why;
  } cases[] = {
      {"bootstrap.servers", named_mechanism, own},
      {"metadata.broker.list", named_mechanism, own},  // its alias
      {"group.id", named_mechanism, own},
      {"group.instance.id", named_mechanism, own},
      {"client.id", named_mechanism, own},
      {"enable.auto.commit", named_mechanism, own},
      {"auto.commit.enable", named_mechanism, own},
      {"auto.commit.interval.ms", named_mechanism, own},
      {"enable.auto.offset.store", named_mechanism, own},
      {"auto.offset.reset", named_mechanism, own},
      {"isolation.level", named_mechanism, own},
      {"partition.assignment.strategy", named_mechanism, own},
      {"statistics.interval.ms", named_mechanism, own},
      {"session.timeout.ms", named_mechanism, own},
      {"heartbeat.interval.ms", named_mechanism, own},
      {"max.poll.interval.ms", named_mechanism, own},
      {"fetch.min.bytes", named_mechanism, own},
      {"fetch.max.bytes", named_mechanism, own},
      {"max.partition.fetch.bytes", named_mechanism, own},
      {"fetch.message.max.bytes", named_mechanism, own},
      {"message.max.bytes", named_mechanism, own},
      {"queued.min.messages", named_mechanism, own},
      {"queued.max.messages.kbytes", named_mechanism, own},
      {"fetch.wait.max.ms", named_mechanism, own},
      {"topic.metadata.refresh.interval.ms", named_mechanism, own},
      {"log_level", named_mechanism, own},
      {"debug", named_mechanism, own},
      {"enable.partition.eof", named_mechanism, own},
      {"security.protocol", named_mechanism, "[kafka] security_protocol sets it"},
      {"sasl.mechanism", named_mechanism, "[kafka] sasl_mechanism sets it"},
      {"sasl.mechanisms", named_mechanism, "[kafka] sasl_mechanism sets it"},
      {"sasl.username", named_mechanism, "[kafka] username sets it"},
      {"sasl.password", named_mechanism, "[kafka] password (or password_file) sets it"},
      {"ssl.ca.location", named_mechanism, "[kafka] ca_file sets it"},
      {"ssl.certificate.location", named_mechanism, "[kafka] cert_file sets it"},
      {"ssl.key.location", named_mechanism, "[kafka] key_file sets it"},
      {"ssl.key.password", named_mechanism, "[kafka] key_password sets it"},
      {"enable.ssl.certificate.verification", named_mechanism, "[kafka] verify sets it"},
      {"ssl.endpoint.identification.algorithm", named_mechanism, "[kafka] verify sets it"},
      // What the keys do not cover.
      {"sasl.mechanism", no_mechanism, std::nullopt},
      {"sasl.mechanisms", no_mechanism, std::nullopt},
      {"sasl.oauthbearer.config", named_mechanism, std::nullopt},
      {"ssl.cipher.suites", named_mechanism, std::nullopt},
      {"ssl.key.pem", named_mechanism, std::nullopt},
      {"reconnect.backoff.ms", named_mechanism, std::nullopt},
      {"socket.keepalive.enable", named_mechanism, std::nullopt},
  };
  for (const Case& c : cases) {
    // Whole optionals are compared, so a missing refusal, an unexpected one and a wrong reason
    // each fail.
    EXPECT_EQ(RefusalOf(c.name, c.security), c.why) << c.name;
    // A misspelt name would refuse nothing.
    EXPECT_TRUE(Known(c.name)) << c.name;
  }
}

// Every property the service's clients get that differs from the client's
// own default is the service's, so [librdkafka] must not move it; but for
// these defaults of the service's, which are tuning and no semantics.
TEST(ClientSecurityTest, EveryPropertyTheServiceSetsIsRefusedButItsTuning) {
  // A property the service newly moves from its default fails this test until RefusalOf refuses it
  // or it is added here, which leaves it to the user to change.
  const std::set<std::string> tuning = {"socket.connection.setup.timeout.ms", "reconnect.backoff.ms",
                                        "reconnect.backoff.max.ms"};
  // The keys ScramOverTls leaves out are filled in and verify is turned off, so that their
  // properties differ from the defaults. With verify on, enable.ssl.certificate.verification would
  // keep its default of true and be passed over below.
  ClientSecurity every = ScramOverTls();
  every.cert_file = "/c.pem";
  every.key_file = "/c.key";
  every.key_password = "k3y-passw0rd";
  every.verify = false;
  ConfHandle fresh(rd_kafka_conf_new());
  const std::map<std::string, std::string> defaults = Dump(fresh.get());
  for (bool at_least_once : {false, true}) {
    ConfHandle conf = ConfOf(every, at_least_once);
    for (const auto& [name, value] : Dump(conf.get())) {
      auto it = defaults.find(name);
      // A property with no entry among the defaults counts as moved too: a fresh configuration may
      // simply have no value for it.
      if ((it != defaults.end() && it->second == value) || tuning.count(name) > 0) continue;
      EXPECT_TRUE(RefusalOf(name, every).has_value()) << name << " = " << value << " (at least once "
                                                      << at_least_once << ")";
    }
  }
}

// Masking is checked by property name, in the message about a single property, and over a free
// text that may quote several configured secrets.
TEST(ClientSecurityTest, SecretValuesAreNeverShown) {
  for (const char* name : {"sasl.password", "ssl.key.password", "ssl.keystore.password", "ssl.key.pem",
                           "sasl.oauthbearer.client.secret", "ssl.key.location", "sasl.kerberos.keytab"}) {
    EXPECT_TRUE(IsSecretProperty(name)) << name;
  }
  for (const char* name : {"sasl.username", "ssl.cipher.suites", "sasl.oauthbearer.config", "ssl.ca.location"}) {
    EXPECT_FALSE(IsSecretProperty(name)) << name;
  }
  // The client's message quotes the refused value again, so masking it after the equals sign is
  // not enough: both places must read xxxxx.
  EXPECT_EQ(InvalidProperty("ssl.keystore.password", "open-sesame", "Invalid value \"open-sesame\" here"),
            "invalid setting [librdkafka] ssl.keystore.password = \"xxxxx\": Invalid value \"xxxxx\" here");
  EXPECT_EQ(InvalidProperty("ssl.cipher.suites", "NONE", "ssl.cipher.suites failed: NONE"),
            "invalid setting [librdkafka] ssl.cipher.suites = \"NONE\": ssl.cipher.suites failed: NONE");

  // The three secrets come from three places: the password and the key password from their own
  // fields, the last from a property with a secret name. HIGH is configured as well but stays
  // readable, as its property is no secret.
  ClientSecurity security = MutualTls();
  security.password = "s3cret-passw0rd";
  security.properties = {{"sasl.oauthbearer.client.secret", "cl1ent-s3cret"}, {"ssl.cipher.suites", "HIGH"}};
  EXPECT_EQ(WithoutSecrets("s3cret-passw0rd k3y-passw0rd cl1ent-s3cret HIGH orvenna", security),
            "xxxxx xxxxx xxxxx HIGH orvenna");
  // Masking abc here would turn abcdef into xxxxxdef.
  security.password = "abc";  // too short to mask without garbling the text
  EXPECT_EQ(WithoutSecrets("abcdef", security), "abcdef");
}

// A file of `content` in the test's temp folder.
std::string WriteFile(const std::string& name, const std::string& content) {
  std::string path = testing::TempDir() + name;
  // The unnamed stream ends with this statement, which flushes and closes the file before its path
  // is handed out.
  std::ofstream(path) << content;
  return path;
}

// The client complains about its own property names; the check has to lead back to what the user
// wrote, [kafka] ca_file for ssl.ca.location, but [librdkafka] for a property passed straight
// through.
TEST(CheckClientSettingsTest, NamesTheSettingTheClientRefuses) {
  const std::string not_pem = WriteFile("security_test_not_pem.txt", "not a PEM file\n");
  // The client certificate and key are cleared because the test writes no such files, and a
  // complaint about them could come before the one about the authority.
  ClientSecurity bad_ca = MutualTls();
  bad_ca.cert_file.clear();
  bad_ca.key_file.clear();
  bad_ca.key_password.clear();
  bad_ca.ca_file = not_pem;
  ClientSecurity bad_key = bad_ca;
  bad_key.ca_file.clear();
  bad_key.key_file = not_pem;
  ClientSecurity bad_pem;
  bad_pem.protocol = "ssl";
  bad_pem.properties = {{"ssl.key.pem", "not-a-pem-key-at-all"}};
  // This case depends on the librdkafka that is linked: it expects a build without GSSAPI.
  ClientSecurity gssapi;
  gssapi.protocol = "sasl_ssl";
  gssapi.properties = {{"sasl.mechanism", "GSSAPI"}};
  // An allowed property stands beside the refused one, and ca_file names a file the test does not
  // write. The error must still be about group.id.
  ClientSecurity refused = ScramOverTls();
  refused.properties = {{"ssl.cipher.suites", "HIGH"}, {"group.id", "other"}};
  ClientSecurity system_authority = ScramOverTls();
  system_authority.ca_file.clear();  // the files are the settings' to find
  ClientSecurity unknown;
  unknown.properties = {{"no.such.property", "1"}};
  ClientSecurity bad_number;
  bad_number.properties = {{"reconnect.backoff.ms", "soon"}};
  struct Case {
    const char* what;
    ClientSecurity security;
    std::string error;  // its start; empty: taken
  } cases[] = {
      {"plain connections", {}, ""},
      {"SCRAM over TLS, the system's authorities", system_authority, ""},
      {"a refused property", refused, "invalid setting [librdkafka] group.id = \"other\": the service sets it itself"},
      {"an unknown property", unknown,
       "invalid setting [librdkafka] no.such.property = \"1\": No such configuration property: \"no.such.property\""},
      {"a value of the wrong kind", bad_number,
       "invalid setting [librdkafka] reconnect.backoff.ms = \"soon\": Invalid value for configuration property"},
      {"an authority that is no PEM file", bad_ca,
       "invalid setting [kafka] ca_file = \"" + not_pem + "\": ssl.ca.location failed: "},
      {"a key that is no PEM key", bad_key,
       "invalid setting [kafka] key_file = \"" + not_pem + "\": ssl.key.location failed: "},
      {"a PEM property, masked", bad_pem, "invalid setting [librdkafka] ssl.key.pem = \"xxxxx\": ssl.key.pem failed: "},
      {"a mechanism this client was built without", gssapi,
       "invalid setting [librdkafka] sasl.mechanism = \"GSSAPI\": "},
  };
  for (const Case& c : cases) {
    ReaderOptions options;
    options.security = c.security;
    base::Status checked = CheckClientSettings(options);
    // An empty start would match whatever text came back, so the accepted cases are checked on
    // their own and skip the comparison.
    if (c.error.empty()) {
      EXPECT_TRUE(checked.ok()) << c.what << ": " << checked.error();
      continue;
    }
    EXPECT_THAT(checked.error(), StartsWith(c.error)) << c.what;
    // The expected start covers the mask after the equals sign only. This looks through the rest
    // of the message too, where the client's text might repeat the key.
    EXPECT_THAT(checked.error(), Not(HasSubstr("not-a-pem-key-at-all"))) << c.what;
  }
}

}  // namespace
}  // namespace orvenna::kafka
