// Loading the settings file and mapping it onto the settings record.
#include "settings/settings.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace orvenna::settings {
namespace {

// The record of `text`; the defaults when a value fails it, with the
// failure in `*error` (which a caller that passes none expects empty).
Settings MapText(std::string_view text, std::string* error = nullptr) {
  base::Result<ini::File> parsed = ini::Parse(text);
  EXPECT_TRUE(parsed.ok()) << parsed.error();
  if (!parsed.ok()) return Settings{};
  base::Result<Settings> mapped = MapSettings(*parsed);
  if (error != nullptr) *error = mapped.error();
  EXPECT_TRUE(mapped.ok() || error != nullptr) << mapped.error();
  return mapped.ok() ? *mapped : Settings{};
}

// Beyond the plain mapping this covers what the reader does first: the reference to broker is
// filled in from the keys above the headers, the comment after the semicolon is cut, and 1_000
// loses its underscore. The unknown section is ignored without an error.
TEST(SettingTest, MapsEverySectionAndKey) {
  Settings conf = MapText(
      "broker = k1\n"
      "[kafka]\naddress = %(broker)s:9092,k2:9092\n"
      "[etcd]\naddress: 127.0.0.1:2379 ; local\n"
      "[es]\naddress = http://127.0.0.1:9200\nbulk_size = 1_000\n"
      "[other]\naddress = ignored\n");
  EXPECT_EQ(conf.Kafka.Address, "k1:9092,k2:9092");
  EXPECT_EQ(conf.Etcd.Address, "127.0.0.1:2379");
  EXPECT_EQ(conf.Es.Address, "http://127.0.0.1:9200");
  EXPECT_EQ(conf.Es.BulkSize, 1000);
}

// Three near misses: a capital in the section, blanks inside the brackets, a capital in the key.
// Each leaves its field empty, as if the key were absent.
TEST(SettingTest, NamesAreMatchedWithTheirCase) {
  Settings conf = MapText("[Kafka]\naddress = a\n[ etcd ]\naddress = b\n[es]\nAddress = c\n");
  EXPECT_EQ(conf.Kafka.Address, "");
  EXPECT_EQ(conf.Etcd.Address, "");
  EXPECT_EQ(conf.Es.Address, "");
}

// The second [es] adds to the first one instead of replacing it, so the address set before [kafka]
// is still there.
TEST(SettingTest, RepeatedKeysAndSections) {
  Settings conf = MapText("[es]\naddress = one\naddress = two\n[kafka]\n[es]\nbulk_size = 3\n");
  EXPECT_EQ(conf.Es.Address, "two");
  EXPECT_EQ(conf.Es.BulkSize, 3);
}

// Unlike the keys in the table further down, a bulk_size that is no whole number quietly maps to
// 0, the same value as an absent one, and a negative number passes through unchanged.
TEST(SettingTest, BulkSizeForms) {
  struct Case {
    const char* value;
    int64_t want;
  };
  // 010 is read as octal, giving 8. The quotes of '12' and the comment in "4 ; c" are already gone
  // when the number is parsed, as the INI reader strips them.
  const Case cases[] = {{"0x10", 16}, {"010", 8}, {"1_000", 1000}, {"-5", -5}, {"10k", 0},
                        {"1.5", 0},   {"", 0},    {"'12'", 12},    {"4 ; c", 4}};
  for (const Case& c : cases) {
    EXPECT_EQ(MapText(std::string("[es]\nbulk_size = ") + c.value + "\n").Es.BulkSize, c.want) << c.value;
  }
  EXPECT_EQ(MapText("[es]\naddress = x\n").Es.BulkSize, 0);
}

// The keys that have a default, each with its field as text.
struct Key {
  const char* section;
  const char* name;
  // Turns the field into text so that one table can hold enums, numbers and booleans alike. It is
  // a plain function pointer, so the lambdas given for it must not capture anything.
  std::string (*field)(const Settings&);
  const char* fallback;  // the field's text when the key is absent or empty
};

std::string Text(bool b) { return b ? "true" : "false"; }

const Key kDelivery{"kafka", "delivery",
                    [](const Settings& c) -> std::string {
                      return c.Kafka.Delivery == Delivery::kAtLeastOnce ? "at-least-once" : "at-most-once";
                    },
                    "at-most-once"};
const Key kWatch{"etcd", "watch", [](const Settings& c) { return Text(c.Etcd.Watch); }, "false"};
const Key kTimeout{"es", "timeout", [](const Settings& c) { return std::to_string(c.Es.Timeout); }, "30"};
const Key kCompression{"es", "compression",
                       [](const Settings& c) -> std::string {
                         return c.Es.Compression == Compression::kGzip ? "gzip" : "none";
                       },
                       "none"};
const Key kIndex{"es", "index", [](const Settings& c) { return c.Es.Index.pattern(); }, "logs"};
const Key kDeadLetter{"es", "dead_letter", [](const Settings& c) { return c.Es.DeadLetter; }, ""};
const Key kDeadLetterMaxMb{"es", "dead_letter_max_mb",
                           [](const Settings& c) { return std::to_string(c.Es.DeadLetterMaxMb); }, "100"};
const Key kWorkers{"es", "workers",
                   [](const Settings& c) -> std::string {
                     if (c.Es.WorkersAuto) return "auto";
                     return c.Es.Workers == 0 ? "unset" : std::to_string(c.Es.Workers);
                   },
                   "unset"};
// The window in seconds: "<past>,<future>".
const Key kIndexTimeWindow{"es", "index_time_window",
                           [](const Settings& c) {
                             return std::to_string(c.Es.IndexTimeWindow.past_seconds) + "," +
                                    std::to_string(c.Es.IndexTimeWindow.future_seconds);
                           },
                           "-31536000,86400"};
const Key kInstanceId{"kafka", "instance_id", [](const Settings& c) { return c.Kafka.InstanceId; }, ""};
const Key kFetchWait{"kafka", "fetch_wait_ms", [](const Settings& c) { return std::to_string(c.Kafka.FetchWaitMs); },
                     "0"};
const Key kDump{"output", "dump", [](const Settings& c) { return Text(c.Output.Dump); }, "true"};
const Key kLogInterval{"metrics", "log_interval",
                       [](const Settings& c) { return std::to_string(c.Metrics.LogInterval); }, "-1"};
const Key* const kKeys[] = {&kDelivery,        &kInstanceId, &kFetchWait,       &kWatch, &kTimeout,
                            &kCompression,     &kIndex,      &kDeadLetter,      &kDeadLetterMaxMb,
                            &kWorkers,         &kIndexTimeWindow, &kDump,        &kLogInterval};

// Puts a line under the key's header: for kTimeout and "timeout = 5\n" the text is "[es]\ntimeout
// = 5\n". The line must bring its own line end.
std::string Section(const Key& key, const std::string& line) {
  return std::string("[") + key.section + "]\n" + line;
}

TEST(SettingTest, EachKeyKeepsItsDefaultWhenAbsentOrEmpty) {
  for (const Key* key : kKeys) {
    // Three ways of not setting a key: an empty file, its section without the key, and the key
    // with nothing after the equals sign. All must give the fallback and no error.
    const std::string texts[] = {"", Section(*key, ""), Section(*key, std::string(key->name) + " =\n")};
    for (const std::string& text : texts) {
      SCOPED_TRACE(text.empty() ? std::string("empty file") : text);
      std::string error;
      EXPECT_EQ(key->field(MapText(text, &error)), key->fallback) << key->name;
      EXPECT_EQ(error, "");
    }
  }
}

// Good values map; a bad one leaves its field at the default and is named,
// with what the key takes.
TEST(SettingTest, EachKeyTakesItsValuesAndNamesABadOne) {
  struct Case {
    const Key& key;
    std::string value;
    std::string want;   // the field as text
    std::string error;  // "" for a good value
  };
  std::vector<Case> cases = {
      {kDelivery, "at-most-once", "at-most-once", ""},
      {kDelivery, "at-least-once", "at-least-once", ""},
      {kDelivery, "At-Least-Once", "at-least-once", ""},
      {kDelivery, "sometimes", "at-most-once",
       R"(invalid setting [kafka] delivery = "sometimes": it must be at-most-once or at-least-once)"},
      {kInstanceId, "orvenna-1", "orvenna-1", ""},
      {kInstanceId, "host_7.dc-2", "host_7.dc-2", ""},
      {kInstanceId, std::string(200, 'a'), std::string(200, 'a'), ""},
      {kInstanceId, std::string(201, 'a'), "",
       "invalid setting [kafka] instance_id = \"" + std::string(201, 'a') +
           "\": it must be 1 to 200 letters, digits, '.', '_' or '-'"},
      {kInstanceId, "orvenna/1", "",
       R"(invalid setting [kafka] instance_id = "orvenna/1": it must be 1 to 200 letters, digits, '.', '_' or '-')"},
      {kInstanceId, "`two words`", "",
       R"(invalid setting [kafka] instance_id = "two words": it must be 1 to 200 letters, digits, '.', '_' or '-')"},
      {kInstanceId, "näme", "",
       "invalid setting [kafka] instance_id = \"näme\": it must be 1 to 200 letters, digits, '.', '_' or '-'"},
      {kFetchWait, "100", "100", ""},
      {kFetchWait, "500", "500", ""},
      {kFetchWait, "9000", "9000", ""},
      {kFetchWait, "99", "0", R"(invalid setting [kafka] fetch_wait_ms = "99": it must be a whole number of at least 100)"},
      {kFetchWait, "9001", "0",
       R"(invalid setting [kafka] fetch_wait_ms = "9001": it must be a whole number of at most 9000)"},
      {kFetchWait, "1s", "0", R"(invalid setting [kafka] fetch_wait_ms = "1s": it must be a whole number of at least 100)"},
      {kTimeout, "5", "5", ""},
      {kTimeout, "1", "1", ""},
      {kTimeout, "0x10", "16", ""},
      {kTimeout, "0", "30", R"(invalid setting [es] timeout = "0": it must be a whole number of at least 1)"},
      {kTimeout, "1.5", "30", R"(invalid setting [es] timeout = "1.5": it must be a whole number of at least 1)"},
      {kTimeout, "ten", "30", R"(invalid setting [es] timeout = "ten": it must be a whole number of at least 1)"},
      {kTimeout, "3600", "3600", ""},
      // Seconds that would overflow the clock's nanoseconds.
      {kTimeout, "10000000000", "30",
       R"(invalid setting [es] timeout = "10000000000": it must be a whole number of at most 3600)"},
      {kCompression, "gzip", "gzip", ""},
      {kCompression, "GZIP", "gzip", ""},
      {kCompression, "none", "none", ""},
      {kCompression, "zstd", "none", R"(invalid setting [es] compression = "zstd": it must be none or gzip)"},
      {kIndex, "app", "app", ""},
      {kIndex, "logs-%Y.%m.%d", "logs-%Y.%m.%d", ""},
      {kIndex, "Logs", "logs", R"(invalid setting [es] index = "Logs": an index name must be lowercase; "L" is not)"},
      {kDeadLetter, "/var/lib/orvenna/refused.ndjson", "/var/lib/orvenna/refused.ndjson", ""},
      {kDeadLetterMaxMb, "1", "1", ""},
      {kDeadLetterMaxMb, "250", "250", ""},
      {kDeadLetterMaxMb, "0", "100",
       R"(invalid setting [es] dead_letter_max_mb = "0": it must be a whole number of at least 1)"},
      {kDeadLetterMaxMb, "1048576", "1048576", ""},
      // Megabytes whose byte count wraps to 0.
      {kDeadLetterMaxMb, "17592186044416", "100",
       R"(invalid setting [es] dead_letter_max_mb = "17592186044416": it must be a whole number of at most 1048576)"},
      {kWorkers, "1", "1", ""},
      {kWorkers, "4", "4", ""},
      {kWorkers, "16", "16", ""},
      {kWorkers, "auto", "auto", ""},
      {kWorkers, "Auto", "auto", ""},
      {kWorkers, "0", "unset", R"(invalid setting [es] workers = "0": it must be auto or a whole number from 1 to 16)"},
      {kWorkers, "17", "unset", R"(invalid setting [es] workers = "17": it must be auto or a whole number from 1 to 16)"},
      {kWorkers, "two", "unset", R"(invalid setting [es] workers = "two": it must be auto or a whole number from 1 to 16)"},
      {kIndexTimeWindow, "-8760h,+24h", "-31536000,86400", ""},
      {kIndexTimeWindow, "-30m, 90s", "-1800,90", ""},
      {kIndexTimeWindow, "0s,0h", "0,0", ""},
      {kIndexTimeWindow, "-87600000h,+87600000h", "-315360000000,315360000000", ""},
      {kIndexTimeWindow, "-24h", "-31536000,86400",
       R"(invalid setting [es] index_time_window = "-24h": it must be two durations, before and after the time )"
       R"(a record is read (-8760h,+24h))"},
      {kIndexTimeWindow, "-24h,+24h,+1h", "-31536000,86400",
       R"(invalid setting [es] index_time_window = "-24h,+24h,+1h": each bound must be a whole number of h, m or s, )"
       R"(at most 87600000h (-8760h,+24h))"},
      {kIndexTimeWindow, "-1d,+1d", "-31536000,86400",
       R"(invalid setting [es] index_time_window = "-1d,+1d": each bound must be a whole number of h, m or s, )"
       R"(at most 87600000h (-8760h,+24h))"},
      {kIndexTimeWindow, "-8760,+24", "-31536000,86400",
       R"(invalid setting [es] index_time_window = "-8760,+24": each bound must be a whole number of h, m or s, )"
       R"(at most 87600000h (-8760h,+24h))"},
      {kIndexTimeWindow, "-1.5h,+1h", "-31536000,86400",
       R"(invalid setting [es] index_time_window = "-1.5h,+1h": each bound must be a whole number of h, m or s, )"
       R"(at most 87600000h (-8760h,+24h))"},
      {kIndexTimeWindow, "-87600001h,+1h", "-31536000,86400",
       R"(invalid setting [es] index_time_window = "-87600001h,+1h": each bound must be a whole number of h, m or )"
       R"(s, at most 87600000h (-8760h,+24h))"},
      {kIndexTimeWindow, "-999999999999h,+1h", "-31536000,86400",
       R"(invalid setting [es] index_time_window = "-999999999999h,+1h": each bound must be a whole number of h, m )"
       R"(or s, at most 87600000h (-8760h,+24h))"},
      {kIndexTimeWindow, "h,+1h", "-31536000,86400",
       R"(invalid setting [es] index_time_window = "h,+1h": each bound must be a whole number of h, m or s, )"
       R"(at most 87600000h (-8760h,+24h))"},
      {kIndexTimeWindow, "+1h,+24h", "-31536000,86400",
       R"(invalid setting [es] index_time_window = "+1h,+24h": the first bound must be 0 or before the time read )"
       R"((-8760h))"},
      {kIndexTimeWindow, "-8760h,-1s", "-31536000,86400",
       R"(invalid setting [es] index_time_window = "-8760h,-1s": the second bound must be 0 or after the time )"
       R"(read (+24h))"},
      {kIndexTimeWindow, "+24h,-8760h", "-31536000,86400",
       R"(invalid setting [es] index_time_window = "+24h,-8760h": the first bound must be 0 or before the time )"
       R"(read (-8760h))"},
      {kLogInterval, "0", "0", ""},
      {kLogInterval, "15", "15", ""},
      {kLogInterval, "-1", "-1",
       R"(invalid setting [metrics] log_interval = "-1": it must be a whole number of at least 0)"},
      {kLogInterval, "1m", "-1",
       R"(invalid setting [metrics] log_interval = "1m": it must be a whole number of at least 0)"},
      {kLogInterval, "86400", "86400", ""},
      {kLogInterval, "10000000000", "-1",
       R"(invalid setting [metrics] log_interval = "10000000000": it must be a whole number of at most 86400)"},
      {kWatch, "maybe", "false",
       R"(invalid setting [etcd] watch = "maybe": it must be true or false (also 1/0, yes/no, on/off))"},
      {kDump, "2", "true",
       R"(invalid setting [output] dump = "2": it must be true or false (also 1/0, yes/no, on/off))"},
  };
  // Booleans, in any case.
  for (const Key* key : {&kWatch, &kDump}) {
    for (const char* yes : {"true", "TRUE", "True", "1", "yes", "YES", "on", "On"}) {
      cases.push_back({*key, yes, "true", ""});
    }
    for (const char* no : {"false", "FALSE", "False", "0", "no", "No", "off", "OFF"}) {
      cases.push_back({*key, no, "false", ""});
    }
  }
  for (const Case& c : cases) {
    std::string text = Section(c.key, std::string(c.key.name) + " = " + c.value + "\n");
    SCOPED_TRACE(text);
    std::string error;
    Settings conf = MapText(text, &error);
    EXPECT_EQ(c.key.field(conf), c.want);
    EXPECT_EQ(error, c.error);
  }
}

// The first bad value is the one named, though later ones are bad too.
TEST(SettingTest, TheFirstBadValueIsTheOneNamed) {
  std::string error;
  MapText(
      "[kafka]\naddress = k:9092\ndelivery = at-least-once\n"
      "[es]\ntimeout = 0\ncompression = zstd\nindex = app\n"
      "[output]\ndump = off\n",
      &error);
  EXPECT_EQ(error, R"(invalid setting [es] timeout = "0": it must be a whole number of at least 1)");
}

// Writes a settings file into the test's temporary directory and returns its path. The stream is a
// temporary that closes at the end of its statement, so the text is on disk before the caller
// loads it. A second call with the same name overwrites the file.
std::string WriteSettings(const std::string& name, const std::string& text) {
  std::string path = testing::TempDir() + name;
  std::ofstream(path) << text;
  return path;
}

TEST(LoadTest, ReadsTheFile) {
  test::LogCapture log;
  base::Result<Settings> conf =
      Load(WriteSettings("setting_test.conf", "[etcd]\naddress = 127.0.0.1:2379\n[es]\nbulk_size = 5\n"));
  ASSERT_TRUE(conf.ok()) << conf.error();
  EXPECT_EQ(conf->Etcd.Address, "127.0.0.1:2379");
  EXPECT_EQ(conf->Es.BulkSize, 5);
  // A load that succeeds writes nothing to the log.
  EXPECT_TRUE(log.Lines().empty());
}

// A file that cannot be loaded is logged with the reader's error and fails
// the load with the path; a bad value fails it alone.
TEST(LoadTest, FailuresNameTheFileAndTheFault) {
  test::LogCapture log;
  base::Result<Settings> missing = Load("/nonexistent/orvenna.conf");
  EXPECT_EQ(missing.error(),
            "load settings failed: /nonexistent/orvenna.conf: open /nonexistent/orvenna.conf: no such file or "
            "directory");
  std::string bad = WriteSettings("setting_test_bad.conf", "[etcd]\naddress = x\n[other]\nstray\n");
  base::Result<Settings> malformed = Load(bad);
  // The reader's text ends with the offending line as read, its line end
  // included.
  EXPECT_EQ(malformed.error(), "load settings failed: " + bad + ": key-value delimiter not found: stray\n");
  EXPECT_THAT(log.Lines(),
              testing::ElementsAre("load ini file error:  open /nonexistent/orvenna.conf: no such file or directory",
                                   "load ini file error:  key-value delimiter not found: stray\n"));
  log.Clear();
  base::Result<Settings> invalid = Load(WriteSettings("setting_test_invalid.conf", "[es]\ntimeout = 0\n"));
  EXPECT_EQ(invalid.error(), R"(invalid setting [es] timeout = "0": it must be a whole number of at least 1)");
  EXPECT_TRUE(log.Lines().empty());
  for (const base::Result<Settings>* failed : {&missing, &malformed, &invalid}) {
    EXPECT_EQ(failed->code(), base::Code::kInvalid) << failed->error();
  }
}

// TLS and logins toward each peer: the keys map, and keys that make no
// sense together, or that nothing would use, stop the start with a text
// that names the key; a secret's value is never shown.
TEST(SecuritySettingsTest, KeysThatMakeNoSenseTogetherAreNamed) {
  Settings conf = MapText(
      "[kafka]\nsecurity_protocol = SASL_SSL\nsasl_mechanism = scram-sha-512\nusername = orvenna\n"
      "password_file = /run/secrets/kafka\nca_file = /etc/ca.pem\nverify = false\n"
      "[librdkafka]\nssl.cipher.suites = ECDHE\nsocket.keepalive.enable = true\n"
      "[es]\naddress = https://es1:9200\napi_key = a2V5\nop_type = create\npipeline = logs pipe\n"
      "[etcd]\naddress = https://127.0.0.1:2379\ncert_file = /c.pem\nkey_file = /k.pem\nusername = u\n"
      "password = p\n");
  EXPECT_EQ(conf.Kafka.SecurityProtocol, KafkaSecurity::kSaslSsl);
  EXPECT_EQ(conf.Kafka.SaslMechanism, "SCRAM-SHA-512");
  EXPECT_EQ(conf.Kafka.Sasl.Username, "orvenna");
  EXPECT_EQ(conf.Kafka.Sasl.PasswordFile, "/run/secrets/kafka");
  EXPECT_EQ(conf.Kafka.Tls.CaFile, "/etc/ca.pem");
  EXPECT_FALSE(conf.Kafka.Tls.Verify);
  EXPECT_EQ(conf.Librdkafka, (ClientProperties{{"socket.keepalive.enable", "true"}, {"ssl.cipher.suites", "ECDHE"}}));
  EXPECT_EQ(conf.Es.ApiKey, "a2V5");
  EXPECT_EQ(conf.Es.OpType, OpType::kCreate);
  EXPECT_EQ(conf.Es.Pipeline, "logs pipe");
  EXPECT_EQ(conf.Etcd.Tls.CertFile, "/c.pem");
  EXPECT_EQ(conf.Etcd.User.Password, "p");

  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"[kafka]\nsecurity_protocol = tls\n",
       R"(invalid setting [kafka] security_protocol = "tls": it must be plaintext or ssl or sasl_plaintext or sasl_ssl)"},
      {"[kafka]\nsecurity_protocol = sasl_ssl\nsasl_mechanism = GSSAPI\n",
       R"(invalid setting [kafka] sasl_mechanism = "GSSAPI": it must be PLAIN, SCRAM-SHA-256 or SCRAM-SHA-512 )"
       R"((others, such as OAUTHBEARER, through sasl.mechanism in [librdkafka]))"},
      {"[kafka]\nsecurity_protocol = sasl_ssl\nusername = u\npassword = secret1\n",
       R"(invalid setting [kafka] security_protocol = "sasl_ssl": it needs sasl_mechanism (PLAIN, SCRAM-SHA-256 )"
       R"(or SCRAM-SHA-512), or sasl.mechanism in [librdkafka])"},
      {"[kafka]\nsecurity_protocol = sasl_plaintext\nsasl_mechanism = PLAIN\n",
       R"(invalid setting [kafka] security_protocol = "sasl_plaintext": it needs username and password (or )"
       R"(password_file))"},
      {"[kafka]\nsecurity_protocol = sasl_ssl\nsasl_mechanism = PLAIN\nusername = u\n",
       R"(invalid setting [kafka] username = "u": it needs password or password_file)"},
      {"[kafka]\nsecurity_protocol = sasl_ssl\nsasl_mechanism = PLAIN\nusername = u\npassword = secret1\n"
       "password_file = /p\n",
       R"(invalid setting [kafka] password_file = "/p": it and password exclude each other)"},
      {"[kafka]\nca_file = /ca.pem\n",
       R"(invalid setting [kafka] ca_file = "/ca.pem": nothing uses it: security_protocol is plaintext)"},
      {"[kafka]\nsecurity_protocol = sasl_plaintext\nsasl_mechanism = PLAIN\nusername = u\npassword = s1\n"
       "key_password = secret1\n",
       R"(invalid setting [kafka] key_password = "xxxxx": nothing uses it: security_protocol is sasl_plaintext)"},
      {"[kafka]\nusername = u\npassword = secret1\n",
       R"(invalid setting [kafka] username = "u": nothing uses it: security_protocol is plaintext)"},
      {"[es]\naddress = http://es1:9200\nca_file = /ca.pem\n",
       R"(invalid setting [es] ca_file = "/ca.pem": nothing uses it: no address is https://)"},
      {"[es]\naddress = http://es1:9200\nverify = false\n",
       R"(invalid setting [es] verify = "false": nothing uses it: no address is https://)"},
      {"[es]\naddress = https://elastic:pw1@es1:9200\nusername = elastic\npassword = secret1\n",
       R"(invalid setting [es] username = "elastic": the address holds credentials already)"},
      {"[es]\naddress = https://es1:9200\npassword = secret1\n",
       R"(invalid setting [es] password = "xxxxx": it needs username)"},
      {"[es]\naddress = https://es1:9200\napi_key = secret1\napi_key_file = /k\n",
       R"(invalid setting [es] api_key_file = "/k": it and api_key exclude each other)"},
      {"[es]\naddress = https://es1:9200\napi_key = secret1\nusername = elastic\npassword = secret2\n",
       R"(invalid setting [es] api_key = "xxxxx": it excludes basic credentials (username, or a user in the )"
       R"(address))"},
      {"[es]\nop_type = upsert\n", R"(invalid setting [es] op_type = "upsert": it must be index or create)"},
      {"[etcd]\naddress = 127.0.0.1:2379\ncert_file = /c.pem\n",
       R"(invalid setting [etcd] cert_file = "/c.pem": nothing uses it: the address is not https:// or unixs://)"},
      {"[etcd]\naddress = https://127.0.0.1:2379\nusername = u\n",
       R"(invalid setting [etcd] username = "u": it needs password or password_file)"},
      // What [librdkafka] names stands for the mechanism (OAUTHBEARER needs no user).
      {"[kafka]\nsecurity_protocol = sasl_ssl\n[librdkafka]\nsasl.mechanism = OAUTHBEARER\n", ""},
      {"[kafka]\nsecurity_protocol = ssl\ncert_file = /c.pem\nkey_file = /k.pem\nkey_password = s1\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    MapText(c.text, &error);
    EXPECT_EQ(error, c.error);
    EXPECT_THAT(error, ::testing::Not(::testing::HasSubstr("secret")));
  }
}

// The `*_file` keys: a secret is read whole but for one line end at its
// end, a path may begin with $CREDENTIALS_DIRECTORY/ (systemd's
// LoadCredential=), and a file that cannot be read stops the start with its
// path and the reason, never its content.
TEST(SecuritySettingsTest, FilesAreReadAtStart) {
  const std::string dir = testing::TempDir() + "orvenna-credentials";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/kafka") << "s3cret-kafka\n";
  std::ofstream(dir + "/api") << "a2V5OnZhbHVl";
  std::ofstream(dir + "/ca.pem") << "-----BEGIN CERTIFICATE-----\n";
  Settings conf;
  conf.Kafka.Sasl.PasswordFile = "$CREDENTIALS_DIRECTORY/kafka";
  conf.Es.ApiKeyFile = dir + "/api";
  conf.Etcd.Tls.CaFile = "$CREDENTIALS_DIRECTORY/ca.pem";
  ASSERT_EQ(setenv("CREDENTIALS_DIRECTORY", dir.c_str(), 1), 0);
  ASSERT_TRUE(ReadFiles(&conf).ok());
  EXPECT_EQ(conf.Kafka.Sasl.Password, "s3cret-kafka");
  EXPECT_EQ(conf.Es.ApiKey, "a2V5OnZhbHVl");
  EXPECT_EQ(conf.Etcd.Tls.CaFile, dir + "/ca.pem");

  Settings missing;
  missing.Es.Basic.PasswordFile = dir + "/none";
  base::Status status = ReadFiles(&missing);
  EXPECT_EQ(status.error(), "invalid setting [es] password_file = \"" + dir + "/none\": " + dir +
                                "/none cannot be read: No such file or directory");
  ASSERT_EQ(unsetenv("CREDENTIALS_DIRECTORY"), 0);
  Settings unset;
  unset.Kafka.Sasl.PasswordFile = "$CREDENTIALS_DIRECTORY/kafka";
  EXPECT_EQ(ReadFiles(&unset).error(),
            "invalid setting [kafka] password_file = \"$CREDENTIALS_DIRECTORY/kafka\": $CREDENTIALS_DIRECTORY is not "
            "set (systemd sets it for a unit with LoadCredential=)");
  std::filesystem::remove_all(dir);
}

// A misspelt key or section is not silently ignored: one line each, with
// the closest known name when there is one. DEFAULT's keys, keys that
// values refer to, and [librdkafka] are no mistakes.
TEST(NotesTest, UnknownSectionsAndKeysAndABulkSizeThatIsNoNumber) {
  struct Case {
    std::string text;
    std::vector<std::string> notes;
  } cases[] = {
      {"[es]\nadress = http://x:9200\n", {"unknown setting [es] adress: did you mean address?"}},
      {"[kafka]\ndelivry = at-least-once\nDelivery = at-least-once\n",
       {"unknown setting [kafka] Delivery: did you mean delivery?",
        "unknown setting [kafka] delivry: did you mean delivery?"}},
      {"[elasticsearch]\naddress = http://x:9200\n", {"unknown setting section [elasticsearch]"}},
      {"[ES]\naddress = http://x:9200\n[Kafka]\n", {"unknown setting section [ES]: did you mean es?",
                                                        "unknown setting section [Kafka]: did you mean kafka?"}},
      {"[es]\nbulk_size = lots\nflavour = vanilla\n",
       {"unknown setting [es] flavour", R"([es] bulk_size = "lots" is not a whole number: 0 is used)"}},
      {"host = x\n[es]\nport = 9200\naddress = http://%(host)s:%(port)s\n[librdkafka]\nanything = 1\n", {}},
      {"[es]\naddress = http://x:9200\nbulk_size = 10\n[kafka]\ninstance_id = a\nfetch_wait_ms = 100\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<ini::File> parsed = ini::Parse(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(Notes(*parsed), c.notes);
  }
  test::LogCapture log;
  ASSERT_TRUE(Load(WriteSettings("setting_test_notes.conf", "[es]\nadress = http://x:9200\n")).ok());
  EXPECT_THAT(log.Lines(), testing::ElementsAre("unknown setting [es] adress: did you mean address?"));
}

}  // namespace
}  // namespace orvenna::settings
