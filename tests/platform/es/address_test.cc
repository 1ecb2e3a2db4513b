// Address parsing, normalising and masking, without a server.
#include "platform/es/address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvenna::platform::es {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(ParseAddressTest, Normalises) {
  // Trailing slashes, the query and the fragment go; a user and password move out of the URL into
  // their own fields, percent-decoded, so `pa%40ss` becomes `pa@ss`.
  struct Case {
    std::string address;
    std::string url;  // "" when no node is left
    std::string user, password;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9200", "http://127.0.0.1:9200", "", ""},
      {"http://127.0.0.1:9200/", "http://127.0.0.1:9200", "", ""},
      {"https://h:9200/es//", "https://h:9200/es", "", ""},
      {"http://h:9200/es/?pretty=true#top", "http://h:9200/es", "", ""},
      {"http://elastic:pa%40ss@h:9200/x", "http://h:9200/x", "elastic", "pa@ss"},
      {"HTTP://h", "http://h", "", ""},
      {"ftp://h:21", "", "", ""},
      {"localhost:9200", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ParsedAddress parsed = ParseAddress(c.address);
    // Another scheme, a missing one or an empty address isn't an error: it just leaves no node.
    EXPECT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.node.has_value(), !c.url.empty());
    if (!parsed.node) continue;
    EXPECT_EQ(parsed.node->url, c.url);
    EXPECT_EQ(parsed.node->user, c.user);
    EXPECT_EQ(parsed.node->password, c.password);
  }
}

TEST(ParseAddressTest, UnparseableAddressFailsWithoutShowingThePassword) {
  // The port is far above 65535, which makes the parse fail. The message quotes the address, so
  // the password must be masked there as well.
  ParsedAddress parsed = ParseAddress("http://u:secret@h:99999999");
  EXPECT_FALSE(parsed.node);
  EXPECT_THAT(parsed.error, StartsWith("parse \"http://u:xxxxx@h:99999999\": "));
  EXPECT_THAT(parsed.error, Not(HasSubstr("secret")));
  // The "@" in the path isn't taken for the end of the password.
  EXPECT_EQ(MaskAddress("https://u:p@h/x@y"), "https://u:xxxxx@h/x@y");
}

}  // namespace
}  // namespace orvenna::platform::es
