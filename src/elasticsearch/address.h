// Elasticsearch node addresses: parsing and normalising an address, or a
// comma-separated list of them, into node URLs and credentials, and masking
// the password wherever an address is shown. Pure functions; any thread may
// call them.
#ifndef ORVENNA_ELASTICSEARCH_ADDRESS_H_
#define ORVENNA_ELASTICSEARCH_ADDRESS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace orvenna::elasticsearch {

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

// Parses and normalises an address: http and https only, trailing slashes
// of the path, the query and the fragment removed, credentials kept.
// Credentials are refused unless the URL parser reads them exactly as the
// text between "://" and the last '@' says (a raw '#', '/', '?' or '@' in a
// password, for one, would otherwise end it early and show the rest).
// No node for an empty address or one that is not http/https; fails when
// the address is not a URL or its credentials are ambiguous.
base::Result<std::optional<NodeUrl>> ParseAddress(std::string_view address);

// `address` with everything from the first ':' after "://" up to the last
// '@' replaced by "xxxxx". It may hide more than the password (a port and a
// path when the '@' is in the path), never less. With the first ':' after
// the last '@' (a port), nothing is replaced. Without an '@' after "://",
// everything after the first ':' is replaced unless it is a port (digits up
// to a '/', '?', '#' or the end): "http://elastic:Pw7q" is what the settings
// reader leaves of "http://elastic:Pw7q#Zk9@host". A password cut to digits
// alone cannot be told from a port.
std::string MaskAddress(std::string_view address);

// Parses `text` as node addresses separated by commas. Since a comma may
// stand in a URL's credentials or path, the text splits only at a comma
// that, after optional blanks (spaces, tabs), is followed by "http://" or
// "https://" (in any case); blanks around that comma are dropped. Each part
// is read by ParseAddress, so a single address gives what ParseAddress gives.
// The nodes in the order written, parts without a node left out; fails with
// the first part that failed, masked.
base::Result<std::vector<NodeUrl>> ParseAddressList(std::string_view text);

// Why addresses of `text` give no node, one line each, masked: empty, no
// scheme ("localhost:9200"), or one that is neither http nor https ("htp").
std::vector<std::string> UnusableAddresses(std::string_view text);

// `text` with each of its addresses (split as ParseAddressList splits it)
// masked by MaskAddress; the separators stay as written.
std::string MaskAddressList(std::string_view text);

}  // namespace orvenna::elasticsearch

#endif  // ORVENNA_ELASTICSEARCH_ADDRESS_H_
