// Index name patterns: checking them and resolving them per record, in UTC,
// against the C library's strftime.
#include "elasticsearch/index_name.h"

#include <cstdint>
#include <ctime>
#include <optional>

#include <gtest/gtest.h>

#include "base/strings.h"

namespace orvenna::elasticsearch {
namespace {

// Seconds since the epoch of a UTC date and time.
int64_t Utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  // Zeroing the struct also clears the fields not set below, such as tm_isdst.
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0, so March 2021 becomes 121 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, where mktime would apply the machine's time zone and shift the
  // expected names.
  return timegm(&tm);
}

std::string Strftime(const char* format, int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char out[128];
  // strftime returns the length without the terminator, or 0 if the buffer is too small; the 128
  // bytes are ample for the patterns used here.
  size_t n = strftime(out, sizeof(out), format, &tm);
  return std::string(out, n);
}

IndexName Parsed(std::string_view pattern) {
  base::Result<IndexName> parsed = IndexName::Parse(pattern);
  // The error text is read only when the check fails, as gtest evaluates the streamed part on
  // failure alone.
  EXPECT_TRUE(parsed.ok()) << pattern << ": " << parsed.error();
  return parsed.value();
}

// The %G.%V rows follow ISO weeks, which start on Monday and belong to the year that holds their
// Thursday. Sunday 3 January 2021 is thus still week 53 of 2020, Monday 4 January opens 2021.01,
// and Monday 30 December 2019 is already 2020.01. For %j, 15 March 2021 is day 31 + 28 + 15 = 74,
// padded to 074.
TEST(IndexNameTest, ResolvesInUtc) {
  struct Case {
    std::string pattern;
    int64_t seconds;
    std::string name;
  };
  // In order: one IndexName resolves the rows of its pattern one after
  // another, forward and back, as its last answer is kept.
  const Case cases[] = {
      {"logs-%Y.%m.%d", Utc(2021, 3, 15, 10, 20, 30), "logs-2021.03.15"},
      {"logs-%Y.%m.%d", Utc(2021, 3, 15, 23, 59, 59), "logs-2021.03.15"},
      {"logs-%Y.%m.%d", Utc(2021, 3, 16, 0, 0, 0), "logs-2021.03.16"},
      {"logs-%Y.%m.%d", Utc(2021, 3, 15, 23, 59, 59), "logs-2021.03.15"},
      {"logs-%Y.%m.%d", Utc(2020, 12, 31, 23, 59, 59), "logs-2020.12.31"},
      {"logs-%Y.%m.%d", Utc(2021, 1, 1), "logs-2021.01.01"},
      {"logs-%Y.%m.%d", -1, "logs-1969.12.31"},
      {"logs-%Y.%m.%d", 0, "logs-1970.01.01"},
      {"logs-%Y.%m.%d.%H", Utc(2021, 3, 15, 10, 59, 59), "logs-2021.03.15.10"},
      {"logs-%Y.%m.%d.%H", Utc(2021, 3, 15, 11, 0, 0), "logs-2021.03.15.11"},
      {"logs-%Y.%m.%d.%H", Utc(2021, 3, 15, 10, 0, 0), "logs-2021.03.15.10"},
      {"logs-%Y.%j", Utc(2021, 3, 15), "logs-2021.074"},
      {"logs-%Y.%j", Utc(2020, 12, 31), "logs-2020.366"},
      {"logs-%Y.%j", Utc(2021, 1, 1), "logs-2021.001"},
      {"logs-%G.%V", Utc(2020, 12, 31), "logs-2020.53"},
      {"logs-%G.%V", Utc(2021, 1, 3, 23, 59, 59), "logs-2020.53"},
      {"logs-%G.%V", Utc(2021, 1, 4), "logs-2021.01"},
      {"logs-%G.%V", Utc(2019, 12, 30), "logs-2020.01"},
      {"100%%-%Y", Utc(2021, 3, 15), "100%-2021"},
      {"logs-%Y.%m.%d", INT64_MIN, "logs-0001.01.01"},
      {"logs-%Y.%m.%d", INT64_MAX, "logs-9999.12.31"},
  };
  // Holds nothing until the first row, whose pattern differs from the empty string below and so
  // gets parsed.
  std::optional<IndexName> name;
  std::string pattern;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " at " + std::to_string(c.seconds));
    // Parsing again only when the pattern changes lets neighbouring rows share one object. A new
    // object per row would never meet an answer kept from another time, and a stale one would go
    // unnoticed.
    if (c.pattern != pattern) name = Parsed(pattern = c.pattern);
    EXPECT_FALSE(name->IsFixed());
    EXPECT_EQ(name->Resolve(c.seconds), c.name);
    // The two extremes lie billions of years away, where the year doesn't fit tm_year and gmtime_r
    // fails. The table alone checks them: Resolve holds such times to the first day of year 1 and
    // the last day of 9999.
    if (c.seconds > INT64_MIN && c.seconds < INT64_MAX) {
      // This asks for the same second again, so a repeated call has to give the same name too.
      EXPECT_EQ(name->Resolve(c.seconds), Strftime(c.pattern.c_str(), c.seconds));
    }
  }
}

TEST(IndexNameTest, EveryConversionAgreesWithStrftime) {
  // One pattern holds all seven conversions and %%, so each comparison covers them together.
  const char kPattern[] = "x%Y.%m.%d.%H.%j.%G.%V%%";
  IndexName name = Parsed(kPattern);
  // Every 13 days and 5 hours from year 1000 to 9999, and every hour around
  // the turns of the years 2015 to 2030, when ISO weeks cross years.
  size_t checked = 0;
  // The odd step varies more than the date: the hour moves on by 5 each time and so passes through
  // all 24, and the 13 days shift the weekday. From year 1000 on, %Y has four digits without
  // padding, which glibc's strftime doesn't add for earlier years.
  for (int64_t t = Utc(1000, 1, 1); t < Utc(9999, 12, 31); t += 13 * 86400 + 5 * 3600, ++checked) {
    // ASSERT stops at the first mismatch instead of reporting thousands of them.
    ASSERT_EQ(name.Resolve(t), Strftime(kPattern, t)) << t;
  }
  for (int year = 2015; year <= 2030; ++year) {
    // From 24 December up to, but not including, 8 January is 15 days, or 360 hours for each of
    // the 16 turns of the year.
    for (int64_t t = Utc(year, 12, 24); t < Utc(year + 1, 1, 8); t += 3600, ++checked) {
      ASSERT_EQ(name.Resolve(t), Strftime(kPattern, t)) << t;
    }
  }
  // The long walk makes about 248,900 checks and the year ends add 5,760. Neither loop reaches the
  // bound alone, so the test fails if one of them is cut short.
  EXPECT_GT(checked, 250000u);
}

TEST(IndexNameTest, NamesWithoutADateAreFixed) {
  // Each %% becomes one %, so the four in a%%%%b leave two. A pattern with only %% in it still
  // counts as fixed.
  const std::pair<std::string, std::string> cases[] = {
      {"logs", "logs"}, {"100%%", "100%"}, {"a%%%%b", "a%%b"}, {".logs", ".logs"},
  };
  for (const auto& [pattern, fixed] : cases) {
    IndexName name = Parsed(pattern);
    EXPECT_TRUE(name.IsFixed()) << pattern;
    EXPECT_EQ(name.Fixed(), fixed);
    // Resolve works on a fixed name as well, and the time makes no difference.
    EXPECT_EQ(name.Resolve(Utc(2021, 3, 15)), fixed);
  }
  IndexName dated = Parsed("logs-%Y");
  EXPECT_FALSE(dated.IsFixed());
  // For a dated pattern Fixed gives back the pattern as written, so callers need IsFixed to know
  // whether the result is a usable name.
  EXPECT_EQ(dated.Fixed(), "logs-%Y");
}

TEST(IndexNameTest, RefusesWhatIsNotAnIndexName) {
  // This ending is shared by the errors about a bad conversion, and kRefused below starts the part
  // about a forbidden character.
  const std::string kUse = "use %Y %m %d %H %j %G %V or %%";
  const std::string kRefused = "an index name must not hold \\ / * ? \" < > | , # : or a blank; it holds ";
  // The messages quote the pattern with its special characters escaped, so a newline shows as \n.
  // A bad conversion is shown as a whole UTF-8 character, both bytes of it, and not cut after the
  // first. Length is measured on the resolved name: 250 letters with %G%V make a pattern of only
  // 254 bytes, but 250 + 4 + 2 = 256 once resolved.
  const std::pair<std::string, std::string> cases[] = {
      {"logs-%a", "\"logs-%a\": %a is not allowed; " + kUse},
      {"logs-%y.%m", "\"logs-%y.%m\": %y is not allowed; " + kUse},
      {"logs-%Y%M", "\"logs-%Y%M\": %M is not allowed; " + kUse},
      {"%s", "\"%s\": %s is not allowed; " + kUse},
      {"%F", "\"%F\": %F is not allowed; " + kUse},
      {"%e", "\"%e\": %e is not allowed; " + kUse},
      {"logs-%\xC3\xA9", "\"logs-%\xC3\xA9\": %\xC3\xA9 is not allowed; " + kUse},
      {"logs-%\n", "\"logs-%\\n\": %\\n is not allowed; " + kUse},
      {"logs-%", "\"logs-%\": a % at the end is not allowed; " + kUse},
      {"", "\"\": an index name must not be empty"},
      {".", "\".\": an index name must not be \".\" or \"..\""},
      {"..", "\"..\": an index name must not be \".\" or \"..\""},
      {"-logs", "\"-logs\": an index name must not start with -, _ or +"},
      {"_logs-%Y", "\"_logs-%Y\": an index name must not start with -, _ or +"},
      {"+%Y", "\"+%Y\": an index name must not start with -, _ or +"},
      {"Logs-%Y", "\"Logs-%Y\": an index name must be lowercase; \"L\" is not"},
      {"logs-%Y-Q", "\"logs-%Y-Q\": an index name must be lowercase; \"Q\" is not"},
      {"logs\\%Y", "\"logs\\\\%Y\": " + kRefused + "\"\\\\\""},
      {"logs/%Y", "\"logs/%Y\": " + kRefused + "\"/\""},
      {"lo*gs", "\"lo*gs\": " + kRefused + "\"*\""},
      {"lo?gs", "\"lo?gs\": " + kRefused + "\"?\""},
      {"lo\"gs", "\"lo\\\"gs\": " + kRefused + "\"\\\"\""},
      {"lo<gs", "\"lo<gs\": " + kRefused + "\"<\""},
      {"lo>gs", "\"lo>gs\": " + kRefused + "\">\""},
      {"lo|gs", "\"lo|gs\": " + kRefused + "\"|\""},
      {"lo,gs", "\"lo,gs\": " + kRefused + "\",\""},
      {"lo#gs", "\"lo#gs\": " + kRefused + "\"#\""},
      {"logs:%Y", "\"logs:%Y\": " + kRefused + "\":\""},
      {"logs %Y", "\"logs %Y\": " + kRefused + "\" \""},
      {"logs\t%Y", "\"logs\\t%Y\": " + kRefused + "\"\\t\""},
      {std::string(256, 'a'),
       base::Quote(std::string(256, 'a')) + ": an index name must be at most 255 bytes; this one is 256 bytes once resolved"},
      {std::string(250, 'a') + "%G%V",
       base::Quote(std::string(250, 'a') + "%G%V") +
           ": an index name must be at most 255 bytes; this one is 256 bytes once resolved"},
  };
  for (const auto& [pattern, error] : cases) {
    base::Result<IndexName> parsed = IndexName::Parse(pattern);
    EXPECT_FALSE(parsed.ok()) << pattern;
    // The whole message is compared, including the setting's name in front, so a change of wording
    // in the parser has to be made here too.
    EXPECT_EQ(parsed.error(), "invalid setting [es] index = " + error);
  }
  // Just within the limit, with the widest date.
  for (std::string pattern : {std::string(255, 'a'), std::string(249, 'a') + "%j%H%%", std::string(251, 'a') + "%Y"}) {
    base::Result<IndexName> parsed = IndexName::Parse(pattern);
    // ASSERT, because the next line uses the parsed value and must not run without one.
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    // The three patterns resolve to 255 bytes in different ways: plain letters, 249 + 3 + 2 + 1
    // with %j%H%%, and 251 + 4 with %Y.
    EXPECT_EQ(parsed->Resolve(Utc(2021, 3, 15)).size(), 255u);
  }
}

}  // namespace
}  // namespace orvenna::elasticsearch
