// Address parsing, normalising and masking, without a server.
#include "elasticsearch/address.h"

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvenna::elasticsearch {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// What ParseAddress gives: no node, a node, or why the address is refused.
using Parsed = base::Result<std::optional<NodeUrl>>;

constexpr char kEncodeHint[] =
    ": percent-encode the user name and password (for example @ as %40, / as %2F, ? as %3F, "
    "# as %23, ; as %3B, : in a user name as %3A); in the settings file an unquoted value ends at "
    "a raw # or ;";

TEST(ParseAddressTest, Normalises) {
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
      {"http://u:a:b@h", "http://h", "u", "a:b"},
      {"http://us%3Aer:p@h", "http://h", "us:er", "p"},
      {"http://u@h:9200", "http://h:9200", "u", ""},
      {"http://u:@h", "http://h", "u", ""},
      {"http://u:p,w@h/a,b", "http://h/a,b", "u", "p,w"},
      {"HTTP://h", "http://h", "", ""},
      {"ftp://h:21", "", "", ""},
      {"localhost:9200", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Parsed parsed = ParseAddress(c.address);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    ASSERT_EQ(parsed->has_value(), !c.url.empty());
    if (!*parsed) continue;
    EXPECT_EQ((*parsed)->url, c.url);
    EXPECT_EQ((*parsed)->user, c.user);
    EXPECT_EQ((*parsed)->password, c.password);
  }
}

TEST(ParseAddressTest, UnparseableAddressFailsWithoutShowingThePassword) {
  Parsed parsed = ParseAddress("http://u:secret@h:99999999");
  EXPECT_FALSE(parsed.ok());
  EXPECT_THAT(parsed.error(), StartsWith("parse \"http://u:xxxxx@h:99999999\": "));
  EXPECT_THAT(parsed.error(), Not(HasSubstr("secret")));
  EXPECT_THAT(parsed.error(), EndsWith(kEncodeHint));
  // Without credentials the parser's text stands alone.
  EXPECT_EQ(ParseAddress("http://h:99999999").error(),
            "parse \"http://h:99999999\": Port number was not a decimal number between 0 and 65535");
}

TEST(MaskAddressTest, MasksFromTheFirstColonToTheLastAt) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://elastic:p#ss@host:9200", "http://elastic:xxxxx@host:9200"},
      {"http://elastic:12/ab@host", "http://elastic:xxxxx@host"},
      {"https://u:p@h/x@y", "https://u:xxxxx@y"},
      {"http://el@stic:p@ss@host", "http://el@stic:xxxxx@host"},
      {"http://u@h:9200/a@b", "http://u@h:xxxxx@b"},  // more than the password: fine
      {"u:p@h:9200", "u:xxxxx@h:9200"},
      {"http://u@h:9200", "http://u@h:9200"},  // a ':' after the last '@' is a port
      {"http://h:9200/a:b", "http://h:9200/a:b"},
      {"http://h@", "http://h@"},
      // What the settings reader leaves of a password with a raw '#' or ';'.
      {"http://elastic:Pw7q", "http://elastic:xxxxx"},
      {"http://elastic:Pw7q/Zk9", "http://elastic:xxxxx"},
      {"https://elastic:12ab", "https://elastic:xxxxx"},
      {"http://h:9200/es", "http://h:9200/es"},
      {"http://h:9200?x", "http://h:9200?x"},
      {"http://[::1]:9200/es", "http://[::1]:9200/es"},
      {"http://[::1]", "http://[::1]"},
      {"http://h:", "http://h:"},
      {"a@b://h:1", "a@b://h:1"},
      {"", ""},
  };
  for (const auto& [address, masked] : cases) EXPECT_EQ(MaskAddress(address), masked) << address;
}

// The pieces of `text` of two or more letters and digits: what a shown text
// must not hold of a password.
std::vector<std::string> Pieces(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && std::isalnum(static_cast<unsigned char>(text[i]))) {
      piece += text[i];
      continue;
    }
    if (piece.size() >= 2) out.push_back(piece);
    piece.clear();
  }
  return out;
}

TEST(ParseAddressTest, NoShownTextHoldsThePassword) {
  struct Case {
    std::string address;
    std::string written_password;  // as it stands in the address; "" for none
    std::string password;           // decoded; "" for none
    bool refused;
  };
  const Case cases[] = {
      {"http://elastic:Qw7#Zk9@host:9200", "Qw7#Zk9", "Qw7#Zk9", true},
      {"http://elastic:Qw7/Zk9@host", "Qw7/Zk9", "Qw7/Zk9", true},
      {"http://elastic:12/Zk9@host", "12/Zk9", "12/Zk9", true},  // host "elastic", port 12 to the parser
      {"http://elastic:Qw7?Zk9@host", "Qw7?Zk9", "Qw7?Zk9", true},
      {"http://elastic:12?Zk9@host", "12?Zk9", "12?Zk9", true},
      {"http://elastic:Qw7@Zk9@host:9200/es", "Qw7@Zk9", "Qw7@Zk9", true},
      {"http://elastic:Qw7:Zk9@host", "Qw7:Zk9", "Qw7:Zk9", false},
      {"http://elastic:Qw7#Zk/Rt?Yp@Lm:Vb@host:9200", "Qw7#Zk/Rt?Yp@Lm:Vb", "Qw7#Zk/Rt?Yp@Lm:Vb", true},
      {"http://el@stic:Qw7Zk9@host", "Qw7Zk9", "Qw7Zk9", true},
      {"http://elastic:Qw7%23Zk9@host:9200", "Qw7%23Zk9", "Qw7#Zk9", false},
      {"http://elastic:Qw7%2FZk9@host", "Qw7%2FZk9", "Qw7/Zk9", false},
      {"http://elastic:Qw7%3FZk9@host", "Qw7%3FZk9", "Qw7?Zk9", false},
      {"http://elastic:Qw7%40Zk9@host:9200/es", "Qw7%40Zk9", "Qw7@Zk9", false},
      {"http://elastic:Qw7%3AZk9@host", "Qw7%3AZk9", "Qw7:Zk9", false},
      {"http://el%40stic:Qw7Zk9@host", "Qw7Zk9", "Qw7Zk9", false},
      {"http://elastic:Qw7%0AZk9@host", "Qw7%0AZk9", "Qw7\nZk9", true},  // the parser will not decode it
      {"http://elastic:Qw7 Zk9@host", "Qw7 Zk9", "Qw7 Zk9", true},
      {"http://elastic@host:9200", "", "", false},
      {"http://host:9200/es", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Parsed parsed = ParseAddress(c.address);
    std::string masked = MaskAddress(c.address);
    std::vector<std::string> shown = {masked, parsed.error()};
    if (c.refused) {
      EXPECT_FALSE(parsed.ok());
      EXPECT_THAT(parsed.error(), StartsWith("parse \"" + masked + "\": "));
      EXPECT_THAT(parsed.error(), EndsWith(kEncodeHint));
    } else {
      ASSERT_TRUE(parsed.ok()) << parsed.error();
      ASSERT_TRUE(*parsed);
      EXPECT_EQ((*parsed)->password, c.password);
      shown.push_back((*parsed)->Display());
    }
    std::vector<std::string> secret = Pieces(c.written_password);
    for (const std::string& piece : Pieces(c.password)) secret.push_back(piece);
    for (const std::string& text : shown) {
      for (const std::string& piece : secret) EXPECT_THAT(text, Not(HasSubstr(piece))) << text;
    }
  }
}

TEST(ParseAddressTest, DisplayMasksThePasswordOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://elastic:Qw7%23Zk9@host:9200/es/", "http://elastic:xxxxx@host:9200/es"},
      {"http://elastic@host:9200", "http://elastic@host:9200"},
      {"http://:pw@host", "http://:xxxxx@host"},
      {"https://host", "https://host"},
  };
  for (const auto& [address, display] : cases) {
    Parsed parsed = ParseAddress(address);
    ASSERT_TRUE(parsed.ok() && *parsed) << address << ": " << parsed.error();
    EXPECT_EQ((*parsed)->Display(), display);
  }
}

TEST(ParseAddressListTest, OneAddressParsesAsParseAddressDoes) {
  const std::string addresses[] = {
      "http://127.0.0.1:9200", "https://h:9200/es//", "http://h:9200/es/?pretty=true#top",
      "http://elastic:pa%40ss@h:9200/x", "http://u:p,w@h/a,b", "http://u:p,http@h", "HTTP://h",
      "ftp://h:21", "localhost:9200", "", " http://h", "http://h ", "http://u:secret@h:99999999",
      "http://elastic:Qw7#Zk9@host:9200", "http://a,,b",
  };
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    Parsed one = ParseAddress(address);
    base::Result<std::vector<NodeUrl>> list = ParseAddressList(address);
    EXPECT_EQ(list.ok(), one.ok());
    EXPECT_EQ(list.error(), one.error());
    if (!one.ok()) continue;
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), *one ? 1u : 0u);
    if (*one) {
      EXPECT_EQ((*list)[0].url, (*one)->url);
      EXPECT_EQ((*list)[0].user, (*one)->user);
      EXPECT_EQ((*list)[0].password, (*one)->password);
      EXPECT_EQ((*list)[0].has_credentials, (*one)->has_credentials);
    }
    EXPECT_EQ(MaskAddressList(address), MaskAddress(address));
  }
}

TEST(ParseAddressListTest, SplitsOnlyBeforeAnHttpScheme) {
  struct Case {
    std::string text;
    std::vector<std::string> urls;
    std::vector<std::string> passwords;
    std::string masked;
  };
  const Case cases[] = {
      {"http://a:9200,http://b:9200", {"http://a:9200", "http://b:9200"}, {"", ""}, "http://a:9200,http://b:9200"},
      {"http://a , https://b:9243/es/ ,\tHTTP://c",
       {"http://a", "https://b:9243/es", "http://c"},
       {"", "", ""},
       "http://a , https://b:9243/es/ ,\tHTTP://c"},
      {"http://u:p,w@a:9200/x,y,http://v:q,http@b",
       {"http://a:9200/x,y", "http://b"},
       {"p,w", "q,http"},
       "http://u:xxxxx@a:9200/x,y,http://v:xxxxx@b"},
      {"http://u:p1@a,Https://v:p2@b", {"http://a", "https://b"}, {"p1", "p2"}, "http://u:xxxxx@a,Https://v:xxxxx@b"},
      {"ftp://a, http://b", {"http://b"}, {""}, "ftp://a, http://b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<std::vector<NodeUrl>> list = ParseAddressList(c.text);
    ASSERT_TRUE(list.ok()) << list.error();
    ASSERT_EQ(list->size(), c.urls.size());
    for (size_t k = 0; k < c.urls.size(); ++k) {
      EXPECT_EQ((*list)[k].url, c.urls[k]);
      EXPECT_EQ((*list)[k].password, c.passwords[k]);
    }
    EXPECT_EQ(MaskAddressList(c.text), c.masked);
  }
}

TEST(ParseAddressListTest, TheFirstBadPartGivesTheError) {
  struct Case {
    std::string text;
    std::string error_start;
  };
  const Case cases[] = {
      {"http://a, http://u:Qw7#Zk9@b:9200 ,http://c:99999999",
       "parse \"http://u:xxxxx@b:9200\": Port number was not a decimal number between 0 and 65535"},
      {"http://a,http://b:99999999, http://u:Qw7#Zk9@c",
       "parse \"http://b:99999999\": Port number was not a decimal number between 0 and 65535"},
      {"http://a,http://u:12/Zk9@b", "parse \"http://u:xxxxx@b\": the user name and password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<std::vector<NodeUrl>> list = ParseAddressList(c.text);
    EXPECT_FALSE(list.ok());
    EXPECT_THAT(list.error(), StartsWith(c.error_start));
    EXPECT_THAT(list.error(), Not(HasSubstr("Zk9")));
    EXPECT_THAT(MaskAddressList(c.text), Not(HasSubstr("Zk9")));
  }
}

}  // namespace
}  // namespace orvenna::elasticsearch
