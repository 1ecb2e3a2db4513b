// The INI reader: small texts against the values they yield or the exact
// error text of their first fault.
#include "settings/ini.h"

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace orvenna::ini {
namespace {

// One INI text and the value expected from a single lookup in it. An empty `want` (std::nullopt)
// means the lookup must find nothing, while "" means the key is there with an empty value; the two
// must not be mixed up when adding rows.
struct ValueCase {
  const char* name;
  std::string text;
  std::string section;
  std::string key;
  std::optional<std::string> want;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure, where
// it would otherwise dump the struct's raw bytes.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class ValueTest : public testing::TestWithParam<ValueCase> {};

// Each row's text must parse without a fault. The ASSERT ends the test before a failed result
// would be dereferenced.
TEST_P(ValueTest, ReadsValue) {
  const ValueCase& c = GetParam();
  base::Result<File> result = Parse(c.text);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->Value(c.section, c.key), c.want);
}

// Two rows need tracing. Continuation: the backslash, the line end and the next line's leading
// blanks go, but the blank before the first backslash stays, giving "a b" and then "a bc ; d"; the
// semicolon starts no comment in a continued value. UnresolvedReferenceStays: x is set in the same
// section, yet %(x)s stays too, because the first name that cannot be resolved ends the
// replacement. Row names become test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ValueTest,
    testing::Values(
        ValueCase{"EqualsDelimiter", "[etcd]\naddress = 127.0.0.1:2379\n", "etcd", "address", "127.0.0.1:2379"},
        ValueCase{"ColonDelimiterKeepsPort", "[etcd]\naddress: 127.0.0.1:2379\n", "etcd", "address", "127.0.0.1:2379"},
        ValueCase{"FurtherDelimitersStayInValue", "[s]\nk = a=b:c\n", "s", "k", "a=b:c"},
        ValueCase{"InlineSemicolonComment", "[es]\naddress = http://h:9200 ; the node\n", "es", "address", "http://h:9200"},
        ValueCase{"InlineHashComment", "[es]\naddress=http://h:9200#x\n", "es", "address", "http://h:9200"},
        ValueCase{"DoubleQuotesDoNotProtectSemicolon", "[s]\nk = \"a;b\"\n", "s", "k", "\"a"},
        ValueCase{"BackquotesProtect", "[s]\nk = `a;b # c`\n", "s", "k", "a;b # c"},
        ValueCase{"TripleQuotesProtect", "[s]\nk = \"\"\" a;b \"\"\" tail\n", "s", "k", " a;b "},
        ValueCase{"SurroundingDoubleQuotesRemoved", "[s]\nk = \"a b\"\n", "s", "k", "a b"},
        ValueCase{"SurroundingSingleQuotesRemoved", "[s]\nk = 'a b'\n", "s", "k", "a b"},
        ValueCase{"InnerQuoteKeepsQuotes", "[s]\nk = \"a\"b\"\n", "s", "k", "\"a\"b\""},
        ValueCase{"MultilineBackquote", "[s]\nk = `one\n  two # x\nthree` rest\n", "s", "k", "one\n  two # x\nthree"},
        ValueCase{"Continuation", "[s]\nk = a \\\n   b\\\n c ; d\n", "s", "k", "a bc ; d"},
        ValueCase{"ContinuationEndsAtBlankLine", "[s]\nk = a\\\n\nj = b\n", "s", "j", "b"},
        ValueCase{"EmptyValue", "[s]\nk =   \n", "s", "k", ""},
        ValueCase{"CrLfLineEnds", "[s]\r\nk = v\r\n", "s", "k", "v"},
        ValueCase{"ByteOrderMark", "\xEF\xBB\xBF[s]\nk = v", "s", "k", "v"},
        ValueCase{"LeadingBlanksAndComments", "  # c\n; c\n\t[s]\n   k = v\n", "s", "k", "v"},
        ValueCase{"HeaderTextAfterBracketIgnored", "[s] ; note\nk = v\n", "s", "k", "v"},
        ValueCase{"HeaderNameNotTrimmed", "[ s ]\nk = v\n", "s", "k", std::nullopt},
        ValueCase{"HeaderCaseMatters", "[Kafka]\naddress = b:9092\n", "kafka", "address", std::nullopt},
        ValueCase{"KeyCaseMatters", "[kafka]\nAddress = b:9092\n", "kafka", "address", std::nullopt},
        ValueCase{"QuotedKeyWithDelimiters", "[s]\n\"a=b:c\" = v\n", "s", "a=b:c", "v"},
        ValueCase{"BackquotedKey", "[s]\n`a:b`: v\n", "s", "a:b", "v"},
        ValueCase{"RepeatedKeyLastWins", "[es]\naddress = one\naddress = two\n", "es", "address", "two"},
        ValueCase{"RepeatedSectionsMerge", "[kafka]\na = 1\n[etcd]\nx = 2\n[kafka]\nb = 3\n", "kafka", "a", "1"},
        ValueCase{"ReferenceToDefaultSection", "host = broker1\n[kafka]\naddress = %(host)s:9092\n", "kafka", "address", "broker1:9092"},
        ValueCase{"ReferenceToOwnSectionFirst", "host = d\n[s]\nhost = own\nk = %(host)s\n", "s", "k", "own"},
        ValueCase{"SelfReferenceUsesDefault", "k = d\n[s]\nk = x%(k)s\n", "s", "k", "xd"},
        ValueCase{"ReferenceUnderDefaultHeader", "[DEFAULT]\nh = d\n[s]\nk = %(h)s\n", "s", "k", "d"},
        ValueCase{"NestedReferences", "a = %(b)s!\nb = B\n[s]\nk = %(a)s %(a)s\n", "s", "k", "B! B!"},
        ValueCase{"UnresolvedReferenceStays", "[s]\nk = %(nope)s and %(x)s\nx = 1\n", "s", "k", "%(nope)s and %(x)s"}),
    [](const testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

// A key that refers to itself would expand for ever, so the reader caps the number of passes and
// returns the text with the reference still in it, not an error.
TEST(IniTest, ReferencePassesStopAfterNinetyNine) {
  // Every pass doubles the text; 99 passes leave the reference in place.
  base::Result<File> result = Parse("a = x%(a)s\n[s]\nk = %(a)s\n");
  ASSERT_TRUE(result.ok());
  std::string want;
  // One pass turns %(a)s into x%(a)s, two give xx%(a)s, and so on: 99 passes give 99 times x
  // before the reference. The loop adds 98 of them and the literal after it brings the last one.
  for (int i = 0; i < 98; ++i) want += "x";
  want += "x%(a)s";
  EXPECT_EQ(result->Value("s", "k"), want);
}

// The five characters of %(a)s become 10, 20, 40 and so on, so 99 passes without a size bound
// would exhaust memory.
TEST(IniTest, ReferenceExpansionIsBounded) {
  // Each pass doubles the references; the replacement stops before the value
  // passes its size bound instead of growing without end.
  base::Result<File> result = Parse("a = %(a)s%(a)s\n[s]\nk = %(a)s\n");
  ASSERT_TRUE(result.ok());
  std::optional<std::string> value = result->Value("s", "k");
  ASSERT_TRUE(value.has_value());
  EXPECT_LE(value->size(), kMaxResolvedValueSize);
  // Since each pass doubles the text, a stop forced by the bound leaves a value close to it. The
  // quarter is a loose lower limit that fails if the expansion gives up early.
  EXPECT_GT(value->size(), kMaxResolvedValueSize / 4);
}

// Lookup does not fall back: Value("s", "k") finds nothing although DEFAULT has k. Only %(name)s
// references reach into the DEFAULT section.
TEST(IniTest, DefaultSectionHoldsKeysAboveHeaders) {
  base::Result<File> result = Parse("k = v\n[s]\n");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->Value("DEFAULT", "k"), "v");
  EXPECT_EQ(result->Value("s", "k"), std::nullopt);
}

// A faulty text and its complete error message, compared exactly. Where the message quotes the
// offending line, the line end belongs to it.
struct ErrorCase {
  const char* name;
  std::string text;
  std::string want;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorTest, FailsWithText) {
  base::Result<File> result = Parse(GetParam().text);
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error(), GetParam().want);
}

// A fault anywhere fails the whole parse, even in a section that no one reads. Messages about one
// line quote it raw, "\r\n" included, but the unclosed multi-line value shows its first and last
// line in escaped form: there a tab reads \t and the byte 0xFF reads \xff. When the text ends with
// a line end, the last line read is empty, hence the closing "".
INSTANTIATE_TEST_SUITE_P(
    Faults, ErrorTest,
    testing::Values(
        ErrorCase{"UnclosedSection", "[kafka\naddress = x\n", "unclosed section: [kafka\n"},
        ErrorCase{"EmptySectionName", "[]\n", "empty section name"},
        ErrorCase{"NoDelimiterInUnreadSection", "[other]\n  stray line\r\n[es]\naddress = x\n",
                  "key-value delimiter not found: stray line\r\n"},
        ErrorCase{"NoDelimiterOnLastLine", "[es]\nstray", "key-value delimiter not found: stray"},
        ErrorCase{"EmptyKeyName", "[s]\n= v\n", "error creating new key: empty key name"},
        ErrorCase{"EmptyQuotedKeyName", "[s]\n\"\" = v\n", "error creating new key: empty key name"},
        ErrorCase{"UnclosedKeyQuote", "[s]\n\"abc = v\n", "missing closing key quote: \"abc = v\n"},
        ErrorCase{"QuotedKeyWithoutDelimiter", "[s]\n`a=b`\n", "key-value delimiter not found: `a=b`\n"},
        ErrorCase{"UnclosedMultilineValue", "[s]\nk = `one\ntwo\n",
                  "missing closing key quote from \"`one\\n\" to \"\""},
        ErrorCase{"UnclosedMultilineValueAtEnd", "[s]\nk = \"\"\"one\n\ttwo\xff",
                  "missing closing key quote from \"\\\"\\\"\\\"one\\n\" to \"\\ttwo\\xff\""}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(IniTest, LoadReportsSystemError) {
  base::Result<File> result = Load("/nonexistent/orvenna.conf");
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "open /nonexistent/orvenna.conf: no such file or directory");
}

// The file is removed right after the load, before the checks, so a failing ASSERT leaves nothing
// behind.
TEST(IniTest, LoadReadsFile) {
  std::string path = testing::TempDir() + "ini_test.conf";
  std::ofstream(path) << "[es]\nbulk_size = 7\n";
  base::Result<File> result = Load(path);
  std::remove(path.c_str());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->Value("es", "bulk_size"), "7");
}

TEST(IniTest, ParseInt64Forms) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // The prefix picks the base: 0x1f is 1*16 + 15 = 31, 0o17 and a bare leading zero are octal, so
  // 010 is 8 and 08 is no number. An underscore may stand only singly between digits or right
  // after the prefix. The whole text must be a number, so a blank or a unit spoils it. The
  // smallest int64 is accepted although its digits without the sign are one too large for the
  // positive range.
  const Case cases[] = {
      {"0x10", 16}, {"0X1f", 31}, {"010", 8}, {"0o17", 15}, {"0B101", 5}, {"1_000", 1000},
      {"0x_ff", 255}, {"-5", -5}, {"+7", 7}, {"0", 0}, {"-0x10", -16},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"10k", std::nullopt}, {"1.5", std::nullopt},
      {"", std::nullopt}, {"-", std::nullopt}, {"08", std::nullopt}, {"0x", std::nullopt},
      {"1__0", std::nullopt}, {"_1", std::nullopt}, {"1_", std::nullopt}, {"0b2", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseInt64(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace orvenna::ini
