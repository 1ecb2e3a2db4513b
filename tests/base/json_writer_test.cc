#include "base/json_writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvenna::base {
namespace {

std::string Json(std::string_view s) {
  std::string out;
  AppendJsonString(s, &out);
  return out;
}

TEST(JsonWriterTest, EscapesAsDocumentsNeed) {
  struct Case {
    // Views rather than C strings, so that an input may hold a zero byte; such a case has to give
    // its length itself.
    std::string_view in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"say \"hi\" \\ now", R"("say \"hi\" \\ now")"},
      {"l1\nl2\r\tx", R"("l1\nl2\r\tx")"},
      {std::string_view("\x00\x01\x08\x0c\x1f\x7f", 6), R"("\u0000\u0001\u0008\u000c\u001f)"
                                                        "\x7f\""},
      {"\u2028|\u2029", R"("\u2028|\u2029")"},
      {"é € 𝄞 ✓", "\"é € 𝄞 ✓\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                 // truncated sequence
      {"\xe2\x82", R"("\ufffd\ufffd")"},          // one escape per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},          // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\x80ok", R"("\ufffdok")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Json(c.in), c.want) << c.in;
}

// Plain text is copied many bytes at a time: a byte that needs an escape
// or a closer look is found at every place of a run, before, inside and
// after the first and later blocks.
TEST(JsonWriterTest, EveryByteThatNeedsCareIsFoundWhereverItStands) {
  struct Special {
    std::string_view in, out;
  } specials[] = {
      {"\"", R"(\")"},      {"\\", R"(\\)"},       {"<", R"(\u003c)"}, {">", R"(\u003e)"},
      {"&", R"(\u0026)"},   {"\n", R"(\n)"},       {"\x01", R"(\u0001)"}, {"\x7f", "\x7f"},
      {"\xc3\xa9", "\xc3\xa9"}, {"\xff", R"(\ufffd)"}, {"\xe2\x80\xa8", R"(\u2028)"},
  };
  for (const Special& special : specials) {
    for (size_t before = 0; before < 40; ++before) {
      for (size_t after : {0u, 1u, 15u, 16u, 17u, 33u}) {
        const std::string in = std::string(before, 'a') + std::string(special.in) + std::string(after, 'b');
        const std::string want =
            "\"" + std::string(before, 'a') + std::string(special.out) + std::string(after, 'b') + "\"";
        ASSERT_EQ(Json(in), want) << before << " " << after;
        // Appended after what the text already holds.
        std::string out = "x";
        AppendJsonString(in, &out);
        ASSERT_EQ(out, "x" + want);
      }
    }
  }
}

TEST(JsonWriterTest, OutputIsValidJsonThatDecodesBack) {
  std::string text = "x<y & \"q\"\n\t\u2028 é";
  EXPECT_EQ(nlohmann::json::parse(Json(text)).get<std::string>(), text);
}

}  // namespace
}  // namespace orvenna::base
