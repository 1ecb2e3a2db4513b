/*
 * Checks the parsing of the service log's local time and the two text forms of a Timestamp.
 * ParseWfTime takes the text from the colon on, reads it in the process's local zone and stores
 * the offset and abbreviation with the seconds; the Rfc and Dumped helpers then show the result. A
 * ScopedZone must therefore be alive whenever a test parses.
 */
#include "record/timestamp.h"

#include <gtest/gtest.h>

#include "zone.h"

namespace orvenna::record {
namespace {

std::string Rfc(const Timestamp& t) {
  std::string out;
  AppendRfc3339(t, &out);
  return out;
}

std::string Dumped(const Timestamp& t) {
  std::string out;
  AppendDumpForm(t, &out);
  return out;
}

// Two-digit years from 69 up belong to the 1900s and those up to 68 to the 2000s. A fraction loses
// its trailing zeros, so .250 prints as .25, and it keeps no more than nine digits.
TEST(ParseWfTimeTest, AcceptedForms) {
  ScopedZone zone("UTC");
  struct Case {
    const char* text;
    const char* rfc3339;
  } cases[] = {
      {": 21-03-15 10:20:30 ", "2021-03-15T10:20:30Z"},
      {":   21-03-15    10:20:30", "2021-03-15T10:20:30Z"},  // runs of blanks
      {": 21-03-15 9:05:07   ", "2021-03-15T09:05:07Z"},     // one-digit hour
      {": 21-03-15 10:20:30.250 ", "2021-03-15T10:20:30.25Z"},
      {": 21-03-15 10:20:30.123456789123 ", "2021-03-15T10:20:30.123456789Z"},
      {": 70-01-01 00:00:00", "1970-01-01T00:00:00Z"},
      {": 69-12-31 23:59:59", "1969-12-31T23:59:59Z"},
      {": 68-06-01 12:00:00", "2068-06-01T12:00:00Z"},
      {": 00-02-29 12:00:00", "2000-02-29T12:00:00Z"},  // leap day
  };
  for (const auto& c : cases) EXPECT_EQ(Rfc(ParseWfTime(c.text)), c.rfc3339) << c.text;
}

TEST(ParseWfTimeTest, EverythingElseGivesTheZeroTimestamp) {
  ScopedZone zone("UTC");
  const char* cases[] = {
      ": 21-03-15 10:20:30 errno",  // the first bracket came later
      ":21-03-15 10:20:30",         // no blank after the colon
      " 21-03-15 10:20:30",         // no colon
      ":\t21-03-15 10:20:30",       // a tab is no blank
      ": 21-03-15\t10:20:30",
      ": 21-13-15 10:20:30",        // month 13
      ": 21-04-31 10:20:30",        // 31st of April
      ": 21-02-29 10:20:30",        // not a leap year
      ": 21-03-15 24:00:00",        // hour 24
      ": 21-03-15 10:20:60",        // second 60
      ": 21-03-15 10:5:07",         // one-digit minute
      ": 21-03-15 10:05:7",         // one-digit second
      ": 2021-03-15 10:20:30",      // four-digit year
      ": 21-3-15 10:20:30",
      ": 21-03-15 10:20:30.",       // point without digits
      ": 21-03-15 10:20:30x",
      "",
  };
  for (const char* text : cases) {
    // Failure has no separate error: the caller can tell it only by IsZero, and both text forms
    // still print a date in year 1.
    Timestamp t = ParseWfTime(text);
    EXPECT_TRUE(t.IsZero()) << text;
    EXPECT_EQ(Rfc(t), "0001-01-01T00:00:00Z") << text;
    EXPECT_EQ(Dumped(t), "0001-01-01 00:00:00 +0000 UTC") << text;
  }
}

TEST(ParseWfTimeTest, ReadsTheLocalZoneAtThatDate) {
  {
    ScopedZone zone("Asia/Kolkata");
    Timestamp t = ParseWfTime(": 21-03-15 10:20:30 ");
    EXPECT_EQ(Rfc(t), "2021-03-15T10:20:30+05:30");
    EXPECT_EQ(Dumped(t), "2021-03-15 10:20:30 +0530 IST");
    // 10:20:30 less 5 h 30 min is 04:50:30 UTC, 19800 seconds before the same clock time in UTC.
    EXPECT_EQ(t.unix_seconds, 1615783830);
  }
  {
    // The offset follows the date in the text, not the day the test runs: +01:00 in January,
    // +02:00 in July.
    ScopedZone zone("Europe/Berlin");  // winter and summer time
    EXPECT_EQ(Rfc(ParseWfTime(": 21-01-15 10:20:30.5")), "2021-01-15T10:20:30.5+01:00");
    Timestamp summer = ParseWfTime(": 21-07-15 10:20:30");
    EXPECT_EQ(Rfc(summer), "2021-07-15T10:20:30+02:00");
    EXPECT_EQ(Dumped(summer), "2021-07-15 10:20:30 +0200 CEST");
  }
  {
    ScopedZone zone("America/New_York");
    EXPECT_EQ(Dumped(ParseWfTime(": 99-12-31 23:59:59.000000001")),
              "1999-12-31 23:59:59.000000001 -0500 EST");
  }
}

TEST(DumpFormTest, ZoneWithoutAbbreviationShowsItsOffset) {
  Timestamp t;
  t.unix_seconds = 1615803630;
  // The text comes from the offset held in the Timestamp, so no zone is set here: 10:20:30 UTC
  // less three hours is 07:20:30.
  t.offset_seconds = -3 * 3600;
  t.zone = "";
  EXPECT_EQ(Dumped(t), "2021-03-15 07:20:30 -0300 -0300");
  EXPECT_EQ(Rfc(t), "2021-03-15T07:20:30-03:00");
}

}  // namespace
}  // namespace orvenna::record
