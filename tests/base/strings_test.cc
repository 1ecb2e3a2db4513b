/*
 * Checks quoting, text replacement and printf-style formatting against exact results.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace orvenna::base {
namespace {

TEST(QuoteTest, EscapesWhatIsNotPrintable) {
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("a\"b\\c\n\t\x01\x7f\xc3\xa9\xff"), "\"a\\\"b\\\\c\\n\\t\\x01\\x7fé\\xff\"");
  EXPECT_EQ(Quote("\xc2\x85|\u2028|\xf0\x9f\x98\x80"), "\"\\u0085|\\u2028|😀\"");
  EXPECT_EQ(Quote("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\"");  // a surrogate is no rune
}

TEST(ReplaceAllTest, EveryOccurrenceOnce) {
  // The replacement contains the pattern itself, so text just put in must not be searched again.
  // In "aaa" the match is taken from the left, leaving the last a.
  EXPECT_EQ(ReplaceAll("a%(x)sb%(x)s", "%(x)s", "%(x)s!"), "a%(x)s!b%(x)s!");
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
}

TEST(FormatTest, LongOutputIsWhole) {
  std::string long_text(1000, 'x');
  EXPECT_EQ(Format("%s|%d", long_text.c_str(), 7), long_text + "|7");
}

}  // namespace
}  // namespace orvenna::base
