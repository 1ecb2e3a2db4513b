/*
 * Checks how a raw log line becomes a record. FormatServiceLine takes the level up to the first
 * colon, the time from there to the next "[", and then finds each keyword's value in the brackets
 * right after its name. A line that lacks the colon or the bracket gets the two-member layout of
 * FormatDefaultLine instead. Times are read in the local zone, so tests that check a time set
 * ScopedZone before formatting.
 */
#include "record/formatters.h"

#include <gtest/gtest.h>

#include "record/document.h"
#include "zone.h"

namespace orvenna::record {
namespace {

constexpr std::string_view kLine =
    "WARNING: 21-03-15 10:20:30 [w.php:12] errno[0] logId[77] uri[/a] refer[] cookie[k=v] "
    "ua[agent] host[h1] clientIp[c1] optime[0.5] request_params[a=b] errmsg[bad]";

// The "<absent>" mark keeps a null from FindText apart from an empty text, so an expected "" also
// proves that the member exists.
std::string Text(const Record& m, std::string_view name) {
  const std::string_view* v = m.FindText(name);
  return v ? std::string(*v) : "<absent>";
}

// Names come in the record's own iteration order, so comparing the lists checks the order as well
// as the set.
std::vector<std::string> Names(const Record& m) {
  std::vector<std::string> names;
  for (const auto& f : m) names.emplace_back(f.first);
  return names;
}

TEST(FormatServiceLineTest, SplitsTheWorkedExampleLine) {
  ScopedZone zone("UTC");
  Record m = FormatServiceLine("svc_service", kLine);
  EXPECT_EQ(Names(m), (std::vector<std::string>{
                          "clientIp", "cookie", "created_at", "errmsg", "errno", "host", "level",
                          "logId", "optime", "project", "refer", "request_params", "topic", "ua",
                          "uri"}));
  EXPECT_EQ(Text(m, "topic"), "svc_service");
  EXPECT_EQ(Text(m, "level"), "WARNING");
  EXPECT_EQ(Text(m, "project"), "zorbel-service");
  EXPECT_EQ(Text(m, "errno"), "0");
  EXPECT_EQ(Text(m, "logId"), "77");
  EXPECT_EQ(Text(m, "uri"), "/a");
  EXPECT_EQ(Text(m, "refer"), "");
  EXPECT_EQ(Text(m, "cookie"), "k=v");
  EXPECT_EQ(Text(m, "ua"), "agent");
  EXPECT_EQ(Text(m, "host"), "h1");
  EXPECT_EQ(Text(m, "clientIp"), "c1");
  EXPECT_EQ(Text(m, "optime"), "0.5");
  EXPECT_EQ(Text(m, "request_params"), "a=b");
  EXPECT_EQ(Text(m, "errmsg"), "bad");
  const auto& created = std::get<Timestamp>(*m.Find("created_at"));
  // 2021-03-15 10:20:30 UTC: day 18701 * 86400 + 37230 seconds. The year 21 is read as 2021.
  EXPECT_EQ(created.unix_seconds, 1615803630);
}

// A time that can't be read doesn't reject the line: the level is still set and created_at is the
// zero Timestamp. In the second case only "20:30" is left as time text. An empty level is
// accepted, as are repeated spaces, a one-digit hour and a fraction.
TEST(FormatServiceLineTest, LevelAndTimestampCases) {
  ScopedZone zone("UTC");
  struct Case {
    std::string line;
    std::string level;
    bool zero_time;
  } cases[] = {
      // Without the bracket after the seconds the timestamp text runs to errno.
      {"WARNING: 21-03-15 10:20:30 errno[0] logId[77]", "WARNING", true},
      // The first colon inside the time: the level runs up to it.
      {"WARNING 21-03-15 10:20:30 [x] errno[0]", "WARNING 21-03-15 10", true},
      {": 21-03-15 10:20:30 [x] errno[0]", "", false},
      {"FATAL:  21-03-15  9:05:07.250   [x]", "FATAL", false},
  };
  for (const auto& c : cases) {
    Record m = FormatServiceLine("t_service", c.line);
    EXPECT_EQ(Text(m, "level"), c.level) << c.line;
    EXPECT_EQ(std::get<Timestamp>(*m.Find("created_at")).IsZero(), c.zero_time) << c.line;
  }
}

TEST(FormatServiceLineTest, KeywordMatching) {
  struct Case {
    std::string line, keyword, want;
  } cases[] = {
      {"W: x [a] errno[1] errno[2]", "errno", "1"},              // first occurrence wins
      {"W: x [a] request_uri[/long] uri[/short]", "uri", "/long"},  // suffix of a longer name
      {"W: x [a] errmsg[line1\nline2]", "errmsg", "line1\nline2"},  // line breaks kept
      {"W: x [a] errmsg[a[b]c]", "errmsg", "a[b"},                // cut at the first "]"
      {"W: x [a] errno [1] errno[2]", "errno", "2"},             // "errno [" is no match
      {"W: x [a] host[]", "host", ""},
      {"W: x [a] host[unclosed", "host", ""},                    // no "]": missing
      {"errno[9] W: x [a]", "errno", ""},  // before the first colon: never searched
      {"W: x [a]", "cookie", ""},          // missing keyword: empty text
  };
  for (const auto& c : cases) {
    Record m = FormatServiceLine("s_service", c.line);
    EXPECT_EQ(Text(m, c.keyword), c.want) << c.line;
    // Fifteen members whatever the line holds: a missing keyword is stored as empty text, not left
    // out, and a repeated one adds nothing.
    EXPECT_EQ(m.size(), 15u) << c.line;
  }
}

// The first line lacks the colon, the second the bracket, the last both. Whole records are
// compared, so no service member may slip in.
TEST(FormatServiceLineTest, LineWithoutColonOrBracketKeepsTheDefaultLayout) {
  for (std::string line : {"no colon here [x]", "W: no bracket", ""}) {
    Record m = FormatServiceLine("a_service", line);
    EXPECT_EQ(m, FormatDefaultLine("a_service", line)) << line;
  }
}

TEST(FormatDefaultLineTest, KeepsTheMessageWhole) {
  std::string line = "GET / 200\n\xff\x00tail";
  // Puts a NUL inside the string's length, so the comparison below covers it together with the
  // line break and the invalid byte \xff.
  line.push_back('\0');
  Record m = FormatDefaultLine("nginx", line);
  EXPECT_EQ(Names(m), (std::vector<std::string>{"message", "topic"}));
  EXPECT_EQ(Text(m, "message"), line);
  EXPECT_EQ(Text(m, "topic"), "nginx");
}

// A "]" before the first "[" doesn't count, so "]x[" has no group, while "[]" matches with an
// empty one.
TEST(FirstBracketedTest, CapturesBetweenFirstOpenAndNextClose) {
  std::string_view group;
  ASSERT_TRUE(FirstBracketed("x[a]b]", &group));
  EXPECT_EQ(group, "a");
  ASSERT_TRUE(FirstBracketed("[]", &group));
  EXPECT_EQ(group, "");
  EXPECT_FALSE(FirstBracketed("]x[", &group));
  EXPECT_FALSE(FirstBracketed("no brackets", &group));
}

}  // namespace
}  // namespace orvenna::record
