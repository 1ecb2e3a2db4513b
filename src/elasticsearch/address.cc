#include "elasticsearch/address.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include <curl/curl.h>

#include "base/strings.h"

namespace orvenna::elasticsearch {
namespace {

// What the user is told when the credentials would not be read as written.
constexpr char kEncodeHint[] =
    "percent-encode the user name and password (for example @ as %40, / as %2F, ? as %3F, "
    "# as %23, ; as %3B, : in a user name as %3A); in the settings file an unquoted value ends at "
    "a raw # or ;";

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// One part of a parsed URL; empty when absent or when it cannot be decoded.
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

// Where credentials may begin: after "://", or at the start without it.
size_t CredentialsStart(std::string_view address) {
  size_t scheme_end = address.find("://");
  return scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
}

// The position of the '@' that ends the credentials, when there is one.
std::optional<size_t> CredentialsEnd(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos || at < CredentialsStart(address)) return std::nullopt;
  return at;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded; a '%' without two hex digits stays as it is, as the URL
// parser leaves it.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Whether the parser's user and password are those written between "://"
// and the last '@' (user up to the first ':', password after it).
bool CredentialsReadAsWritten(std::string_view address, CURLU* u) {
  std::optional<size_t> at = CredentialsEnd(address);
  if (!at) return true;
  size_t start = CredentialsStart(address);
  std::string_view written = address.substr(start, *at - start);
  size_t colon = written.find(':');
  std::string user = PercentDecode(written.substr(0, colon));
  std::string password = colon == std::string_view::npos ? "" : PercentDecode(written.substr(colon + 1));
  return UrlPart(u, CURLUPART_USER, CURLU_URLDECODE) == user &&
         UrlPart(u, CURLUPART_PASSWORD, CURLU_URLDECODE) == password;
}

std::string ParseError(std::string_view address, const char* reason) {
  std::string masked = MaskAddress(address);
  // The hint goes with every address that may hold credentials: also one
  // the settings reader cut short at a raw '#' or ';' before its '@'.
  if (!CredentialsEnd(address) && masked == address) return base::Format("parse \"%s\": %s", masked.c_str(), reason);
  return base::Format("parse \"%s\": %s: %s", masked.c_str(), reason, kEncodeHint);
}

struct Span {
  size_t begin, end;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool StartsWithHttpScheme(std::string_view text) {
  auto starts = [&](std::string_view prefix) {
    return text.size() >= prefix.size() && Lower(std::string(text.substr(0, prefix.size()))) == prefix;
  };
  return starts("http://") || starts("https://");
}

// The addresses of a list, as spans of `text`.
std::vector<Span> SplitAddressList(std::string_view text) {
  std::vector<Span> parts;
  size_t begin = 0;
  for (size_t comma = text.find(','); comma != std::string_view::npos; comma = text.find(',', comma + 1)) {
    size_t next = comma + 1;
    while (next < text.size() && IsBlank(text[next])) ++next;
    if (!StartsWithHttpScheme(text.substr(next))) continue;
    size_t end = comma;
    while (end > begin && IsBlank(text[end - 1])) --end;
    parts.push_back({begin, end});
    begin = next;
  }
  parts.push_back({begin, text.size()});
  return parts;
}

}  // namespace

namespace {

// Whether `text` is a port: digits only, up to the end of the address or
// the start of its path, query or fragment.
bool IsPort(std::string_view text) {
  text = text.substr(0, text.find_first_of("/?#"));
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "scheme://user:rest" with no '@' after it: the settings reader ends an
// unquoted value at a raw '#' or ';', so a password holding one arrives cut
// before its '@'. Everything after the first ':' is hidden unless it is a
// port; a bracketed IPv6 host is skipped first.
std::string MaskCutCredentials(std::string out) {
  size_t start = out.find("://");
  if (start == std::string::npos) return out;
  start += 3;
  if (start < out.size() && out[start] == '[') {
    size_t close = out.find(']', start);
    if (close == std::string::npos) return out;
    start = close;
  }
  size_t colon = out.find(':', start);
  if (colon == std::string::npos || colon + 1 == out.size() || IsPort(std::string_view(out).substr(colon + 1))) {
    return out;
  }
  out.replace(colon + 1, std::string::npos, kMaskedPassword);
  return out;
}

}  // namespace

std::string MaskAddress(std::string_view address) {
  std::string out(address);
  std::optional<size_t> at = CredentialsEnd(address);
  if (!at) return MaskCutCredentials(std::move(out));
  size_t colon = out.find(':', CredentialsStart(address));
  if (colon == std::string::npos || colon > *at) return out;
  out.replace(colon + 1, *at - colon - 1, kMaskedPassword);
  return out;
}

std::string NodeUrl::Display() const {
  if (!has_credentials) return url;
  size_t start = url.find("://") + 3;
  std::string userinfo = user;
  if (!password.empty()) userinfo += std::string(":") + kMaskedPassword;
  return url.substr(0, start) + userinfo + "@" + url.substr(start);
}

base::Result<std::optional<NodeUrl>> ParseAddress(std::string_view address) {
  // Without "scheme://" there is no http or https node to talk to.
  if (address.empty() || address.find("://") == std::string_view::npos) return std::optional<NodeUrl>();
  CurlUrl u(curl_url());
  std::string text(address);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return base::Fail(ParseError(address, curl_url_strerror(rc)));
  std::string scheme = Lower(UrlPart(u.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return std::optional<NodeUrl>();
  if (!CredentialsReadAsWritten(address, u.get())) {
    return base::Fail(ParseError(address, "the user name and password would not be read as written"));
  }
  NodeUrl node;
  std::string raw_user = UrlPart(u.get(), CURLUPART_USER);
  std::string raw_password = UrlPart(u.get(), CURLUPART_PASSWORD);
  node.has_credentials = !raw_user.empty() || !raw_password.empty();
  node.user = UrlPart(u.get(), CURLUPART_USER, CURLU_URLDECODE);
  node.password = UrlPart(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  std::string path = UrlPart(u.get(), CURLUPART_PATH);
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string port = UrlPart(u.get(), CURLUPART_PORT);
  node.url = scheme + "://" + UrlPart(u.get(), CURLUPART_HOST) + (port.empty() ? "" : ":" + port) + path;
  return std::optional<NodeUrl>(std::move(node));
}

base::Result<std::vector<NodeUrl>> ParseAddressList(std::string_view text) {
  std::vector<NodeUrl> nodes;
  for (Span part : SplitAddressList(text)) {
    base::Result<std::optional<NodeUrl>> parsed = ParseAddress(text.substr(part.begin, part.end - part.begin));
    if (!parsed.ok()) return parsed.failure();
    if (*parsed) nodes.push_back(std::move(**parsed));
  }
  return nodes;
}

std::vector<std::string> UnusableAddresses(std::string_view text) {
  std::vector<std::string> why;
  for (Span part : SplitAddressList(text)) {
    std::string_view address = text.substr(part.begin, part.end - part.begin);
    if (address.empty()) {
      why.push_back("the address is empty: write http://host:9200 or https://host:9200");
      continue;
    }
    const std::string shown = MaskAddress(address);
    const size_t separator = address.find("://");
    if (separator == std::string_view::npos) {
      why.push_back(base::Format("\"%s\" has no scheme: write http://%s or https://%s", shown.c_str(), shown.c_str(),
                                 shown.c_str()));
      continue;
    }
    const std::string scheme = Lower(std::string(address.substr(0, separator)));
    if (scheme != "http" && scheme != "https") {
      why.push_back(base::Format("\"%s\": the scheme %s is neither http nor https", shown.c_str(), scheme.c_str()));
    }
  }
  return why;
}

std::string MaskAddressList(std::string_view text) {
  std::string out;
  size_t written = 0;
  for (Span part : SplitAddressList(text)) {
    out.append(text.substr(written, part.begin - written));
    out += MaskAddress(text.substr(part.begin, part.end - part.begin));
    written = part.end;
  }
  out.append(text.substr(written));
  return out;
}

}  // namespace orvenna::elasticsearch
