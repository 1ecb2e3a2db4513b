/*
 * Checks how text is written as a JSON string: quotes, control characters, the HTML characters <,
 * > and &, the two Unicode line separators and bytes that are not valid UTF-8. A table gives the
 * exact output, and a round trip through a JSON parser shows that valid text comes back unchanged.
 */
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

TEST(JsonWriterTest, OutputIsValidJsonThatDecodesBack) {
  std::string text = "x<y & \"q\"\n\t\u2028 é";
  EXPECT_EQ(nlohmann::json::parse(Json(text)).get<std::string>(), text);
}

}  // namespace
}  // namespace orvenna::base
