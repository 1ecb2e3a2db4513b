// Decoding of one agent's collector list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/topics.h"

namespace orvenna::agents {

// GoogleTest's EXPECT_EQ reaches this through the optional and the vector, by argument-dependent
// lookup, so it stands outside the unnamed namespace. A member not compared here could differ
// without failing a case.
bool operator==(const Collector& a, const Collector& b) {
  return a.Style == b.Style && a.Path == b.Path && a.Topic == b.Topic;
}
// Same member order as the brace lists in the cases; strings are unquoted, so an empty collector
// prints as {,,}.
void PrintTo(const Collector& c, std::ostream* os) {
  *os << "{" << c.Style << "," << c.Path << "," << c.Topic << "}";
}

namespace {

using List = std::vector<Collector>;

struct Case {
  const char* name;
  std::string config;
  // nullopt and an empty List are different results: "null" gives the first, "[]" the second.
  std::optional<List> list;
  std::string error;  // the start of the expected error text; empty for none
};

// Lets GoogleTest show the case's name as the parameter instead of a dump of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DecodeTest : public testing::TestWithParam<Case> {};

TEST_P(DecodeTest, Decodes) {
  const Case& c = GetParam();
  Decoded decoded = DecodeVendrikConfig(c.config);
  // Compared even when an error is expected, since a decode can give both: NumberTopic keeps path
  // "p" and reports the bad topic.
  EXPECT_EQ(decoded.list, c.list);
  // An empty prefix would match every text, so cases without an error need an exact comparison.
  if (c.error.empty()) {
    EXPECT_EQ(decoded.error, "");
  } else {
    EXPECT_THAT(decoded.error, testing::StartsWith(c.error));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, DecodeTest,
    testing::Values(
        Case{"Full", R"([{"style":"s","path":"/p","topic":"t"},{"topic":"u"}])",
             List{{"s", "/p", "t"}, {"", "", "u"}}, ""},
        Case{"Null", "null", std::nullopt, ""},
        Case{"NullWithBlanks", " null\n", std::nullopt, ""},
        Case{"EmptyArray", "[]", List{}, ""},
        Case{"Object", R"({"topic":"t"})", std::nullopt, "json: cannot unmarshal object into []Collector"},
        Case{"String", R"("t")", std::nullopt, "json: cannot unmarshal string into []Collector"},
        Case{"SyntaxError", R"([{"topic":"t"})", std::nullopt, "parse error"},
        Case{"TrailingText", R"([] x)", std::nullopt, "parse error"},
        Case{"Empty", "", std::nullopt, "parse error"},
        Case{"NumberTopic", R"([{"topic":5,"path":"p"}])", List{{"", "p", ""}},
             "json: cannot unmarshal number into Collector.topic of type string"},
        Case{"ObjectTopic", R"([{"topic":{"a":[1]},"style":"s"}])", List{{"s", "", ""}},
             "json: cannot unmarshal object into Collector.topic of type string"},
        Case{"NonObjectElements", R"([1,{"topic":"t"},"x",[{"topic":"y"}],true])",
             List{{}, {"", "", "t"}, {}, {}, {}}, "json: cannot unmarshal number into Collector"},
        Case{"NullElementAndField", R"([null,{"topic":null,"path":"p"}])", List{{}, {"", "p", ""}}, ""},
        Case{"NullKeepsEarlierValue", R"([{"topic":"t","topic":null}])", List{{"", "", "t"}}, ""},
        Case{"KeysWithoutCase", R"([{"TOPIC":"t","Style":"s","pAtH":"p"}])", List{{"s", "p", "t"}}, ""},
        Case{"LaterKeyWins", R"([{"topic":"a","Topic":"b"},{"Topic":"b","topic":"a"}])",
             List{{"", "", "b"}, {"", "", "a"}}, ""},
        Case{"FoldedLongS", "[{\"\xC5\xBFtyle\":\"s\"}]", List{{"s", "", ""}}, ""},
        Case{"OtherKeysIgnored", R"([{"topics":"x","extra":{"topic":"no"},"n":1,"topic":"t"}])",
             List{{"", "", "t"}}, ""},
        Case{"EscapedKey", R"([{"\u0074opic":"t\n"}])", List{{"", "", "t\n"}}, ""}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Two elements are faulty; the exact match shows that the bool path is reported and nothing about
// the later number topic is appended.
TEST(DecodeTest, FirstFaultIsReported) {
  Decoded decoded = DecodeVendrikConfig(R"([{"path":true},{"topic":1}])");
  EXPECT_EQ(decoded.error, "json: cannot unmarshal bool into Collector.path of type string");
}

}  // namespace
}  // namespace orvenna::agents
