/*
 * Turns an address text into a node's base URL and decoded credentials, and hides the password in
 * text meant for display. ParseAddress reads the parts with libcurl's URL parser and joins them
 * again without the credentials; Display puts them back with the password masked. MaskAddress
 * works on the plain text, so it also serves addresses the parser refused.
 */
#include "platform/es/address.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "platform/strings.h"

namespace orvenna::platform::es {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// One part of a parsed URL; empty when absent.
std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::string MaskAddress(std::string_view address) {
  std::string out(address);
  size_t scheme_end = out.find("://");
  size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  size_t authority_end = out.find_first_of("/?#", start);
  if (authority_end == std::string::npos) authority_end = out.size();
  size_t at = out.rfind('@', authority_end);
  if (at == std::string::npos || at < start) return out;
  size_t colon = out.find(':', start);
  if (colon == std::string::npos || colon > at) return out;
  out.replace(colon + 1, at - colon - 1, kMaskedPassword);
  return out;
}

std::string NodeUrl::Display() const {
  if (!has_credentials) return url;
  size_t start = url.find("://") + 3;
  std::string userinfo = user;
  if (!password.empty()) userinfo += std::string(":") + kMaskedPassword;
  return url.substr(0, start) + userinfo + "@" + url.substr(start);
}

ParsedAddress ParseAddress(std::string_view address) {
  ParsedAddress out;
  // Without "scheme://" there is no http or https node to talk to.
  if (address.empty() || address.find("://") == std::string_view::npos) return out;
  CurlUrl u(curl_url());
  std::string text(address);
  // The flag lets schemes libcurl does not support parse too, so they end as "no node" below and
  // not as an error.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    out.error = Format("parse \"%s\": %s", MaskAddress(address).c_str(), curl_url_strerror(rc));
    return out;
  }
  std::string scheme = Lower(UrlPart(u.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return out;
  NodeUrl node;
  std::string raw_user = UrlPart(u.get(), CURLUPART_USER);
  std::string raw_password = UrlPart(u.get(), CURLUPART_PASSWORD);
  node.has_credentials = !raw_user.empty() || !raw_password.empty();
  // Decoded because libcurl takes the user and password options literally: "p%40ss" must be sent
  // as "p@ss".
  node.user = UrlPart(u.get(), CURLUPART_USER, CURLU_URLDECODE);
  node.password = UrlPart(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  // libcurl gives "/" for an absent path. Without its trailing slashes the URL can take a suffix
  // such as "/_bulk" directly.
  std::string path = UrlPart(u.get(), CURLUPART_PATH);
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string port = UrlPart(u.get(), CURLUPART_PORT);
  node.url = scheme + "://" + UrlPart(u.get(), CURLUPART_HOST) + (port.empty() ? "" : ":" + port) + path;
  out.node = std::move(node);
  return out;
}

}  // namespace orvenna::platform::es
