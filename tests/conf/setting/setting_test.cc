// Mapping a parsed settings file onto the settings record.
#include "conf/setting/setting.h"

#include <gtest/gtest.h>

namespace orvenna::setting {
namespace {

// Runs INI text through the parser and the mapper and checks the record that comes out. A parse
// error marks the test as failed but still yields a default record, so the caller's expectations
// run on instead of reading an empty result. One test skips this path and reads the global
// APPConfig, which holds only while nothing has filled it beforehand.
OrvennaConf MapText(std::string_view text) {
  platform::ini::Result parsed = platform::ini::Parse(text);
  EXPECT_TRUE(parsed.file.has_value()) << parsed.error;
  return parsed.file ? MapSettings(*parsed.file) : OrvennaConf{};
}

TEST(SettingTest, AppConfigStartsEmpty) {
  EXPECT_EQ(APPConfig.Kafka.Address, "");
  EXPECT_EQ(APPConfig.Etcd.Address, "");
  EXPECT_EQ(APPConfig.Es.Address, "");
  EXPECT_EQ(APPConfig.Es.BulkSize, 0);
}

TEST(SettingTest, MapsEverySectionAndKey) {
  // The broker key stands before any section, yet %(broker)s in [kafka] finds it: k1 plus
  // ":9092,k2:9092".
  OrvennaConf conf = MapText(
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

TEST(SettingTest, NamesAreMatchedWithTheirCase) {
  OrvennaConf conf = MapText("[Kafka]\naddress = a\n[ etcd ]\naddress = b\n[es]\nAddress = c\n");
  EXPECT_EQ(conf.Kafka.Address, "");
  EXPECT_EQ(conf.Etcd.Address, "");
  EXPECT_EQ(conf.Es.Address, "");
}

TEST(SettingTest, RepeatedKeysAndSections) {
  // The second [es] adds to the first instead of replacing it, so address keeps "two" while
  // bulk_size becomes 3.
  OrvennaConf conf = MapText("[es]\naddress = one\naddress = two\n[kafka]\n[es]\nbulk_size = 3\n");
  EXPECT_EQ(conf.Es.Address, "two");
  EXPECT_EQ(conf.Es.BulkSize, 3);
}

TEST(SettingTest, BulkSizeForms) {
  struct Case {
    const char* value;
    int64_t want;
  };
  const Case cases[] = {{"0x10", 16}, {"010", 8}, {"1_000", 1000}, {"-5", -5}, {"10k", 0},
                        {"1.5", 0},   {"", 0},    {"'12'", 12},    {"4 ; c", 4}};
  for (const Case& c : cases) {
    EXPECT_EQ(MapText(std::string("[es]\nbulk_size = ") + c.value + "\n").Es.BulkSize, c.want) << c.value;
  }
  EXPECT_EQ(MapText("[es]\naddress = x\n").Es.BulkSize, 0);
}

}  // namespace
}  // namespace orvenna::setting
