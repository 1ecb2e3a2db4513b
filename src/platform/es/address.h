// Elasticsearch node addresses: parsing and normalising an address into the
// node's URL and credentials, and masking the password wherever an address
// is shown. Pure functions; any thread may call them.
#ifndef ORVENNA_PLATFORM_ES_ADDRESS_H_
#define ORVENNA_PLATFORM_ES_ADDRESS_H_

#include <optional>
#include <string>
#include <string_view>

namespace orvenna::platform::es {

// What stands in the place of a password that is shown.
inline constexpr char kMaskedPassword[] = "xxxxx";

// The node's address after normalisation.
struct NodeUrl {
  std::string url;  // scheme://host[:port][/path]: no credentials, query or fragment
  std::string user;
  std::string password;
  bool has_credentials = false;

  // The URL as it may be shown: with the user and the password masked.
  std::string Display() const;
};

struct ParsedAddress {
  std::optional<NodeUrl> node;  // none: empty address or not http/https
  std::string error;            // the address is not a URL
};

// Parses and normalises an address: http and https only, trailing slashes
// of the path, the query and the fragment removed, credentials kept.
ParsedAddress ParseAddress(std::string_view address);

// Replaces the password of `address` (if it carries one) by "xxxxx".
std::string MaskAddress(std::string_view address);

}  // namespace orvenna::platform::es

#endif  // ORVENNA_PLATFORM_ES_ADDRESS_H_
