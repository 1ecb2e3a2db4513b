/*
 * Decides from a status and a JSON body what becomes of the documents sent, and builds the failure
 * texts. A 2xx bulk answer goes through ReadBulkAnswer, which sorts the refused items by their own
 * status into those to send again and those refused for good. For other answers OutcomeOfStatus
 * gives the verdict, and StatusFailure the text, with the details ErrorOf finds in the body. The
 * JSON is read without exceptions, so an unreadable body becomes a result or leaves the details
 * empty.
 */
#include "platform/es/bulk_answer.h"

#include <nlohmann/json.hpp>

#include "platform/strings.h"

namespace orvenna::platform::es {
namespace {

using Json = nlohmann::json;

std::string ReasonPhrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // Only the listed codes have a phrase of their own: 302 gives "Redirection" and 418 "Unknown
    // Status".
    default: return status >= 300 && status < 400 ? "Redirection" : "Unknown Status";
  }
}

// Records the first parse error's text; every other event is accepted. Used
// only to name why a body that failed to parse is not JSON.
class ParseErrorText : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // The text is copied because the exception belongs to the reader; returning false ends the
  // reading.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    text = e.what();
    return false;
  }
  std::string text;
};

// Parses without exceptions; on failure `*error` holds the reader's text.
Json Parse(std::string_view body, std::string* error) {
  // Parsing without exceptions loses the reason for a failure, so only a body that failed is read
  // a second time, through the SAX handler, to get its text. The discarded value is still
  // returned, and the caller must test for it.
  Json parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded()) return parsed;
  ParseErrorText sax;
  Json::sax_parse(body, &sax);
  *error = sax.text.empty() ? "invalid JSON" : sax.text;
  return parsed;
}

// The error's type and reason in an Elasticsearch error object, either
// {"error":{"type":..,"reason":..}} or {"error":"text"}.
void ErrorDetails(const Json& error, std::string* type, std::string* reason) {
  if (error.is_string()) {
    *reason = error.get<std::string>();
    return;
  }
  if (!error.is_object()) return;
  // A field that is missing or not a string leaves its output untouched, so callers pass in empty
  // strings.
  if (auto it = error.find("type"); it != error.end() && it->is_string()) *type = it->get<std::string>();
  if (auto it = error.find("reason"); it != error.end() && it->is_string()) *reason = it->get<std::string>();
}

bool Is2xx(int status) { return status >= 200 && status <= 299; }

// A document refused with one of these goes again later: the node is busy
// or failing (429, 5xx), or the access is refused (403, for example a
// cluster block; 404, a missing index with auto-creation off).
bool ItemGoesAgain(int status) { return status == 429 || status >= 500 || status == 403 || status == 404; }

}  // namespace

bool IsAccessStatus(int status) {
  return status == 401 || status == 403 || status == 404 || status == 407 || status == 408;
}

// Whatever matches no test is dropped, for example 400 or 302, since sending the same request
// again would not help.
SendOutcome OutcomeOfStatus(int status) {
  if (Is2xx(status)) return SendOutcome::kSent;
  if (status == 413) return SendOutcome::kTooLarge;
  if (status == 429 || status >= 500 || IsAccessStatus(status)) return SendOutcome::kSendAgain;
  return SendOutcome::kDrop;
}

void ErrorOf(std::string_view body, std::string* type, std::string* reason) {
  Json answer = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  // A body that failed to parse is a discarded value, not an object, so it leaves both outputs as
  // they were.
  if (!answer.is_object()) return;
  auto error = answer.find("error");
  if (error != answer.end()) ErrorDetails(*error, type, reason);
}

std::string StatusFailure(int status, std::string_view body) {
  std::string type, reason;
  ErrorOf(body, &type, &reason);
  return StatusFailure(status, type, reason);
}

// With status 429, reason "busy" and type "t" the text is "Error 429 (Too Many Requests): busy
// [type=t]"; an empty part is left out with its punctuation.
std::string StatusFailure(int status, std::string_view type, std::string_view reason) {
  std::string text = Format("Error %d (%s)", status, ReasonPhrase(status).c_str());
  if (!reason.empty()) text.append(": ").append(reason);
  if (!type.empty()) text.append(" [type=").append(type).append("]");
  return text;
}

// The outcome stays kSent even when items were refused, so the caller must also look at send_again
// and rejected. For three items with statuses 201, 429 and 400, send_again is {1}, rejected holds
// item 2, and the error begins "2 of 3 documents rejected, 1 kept to send again".
BulkResult ReadBulkAnswer(std::string_view body, size_t items) {
  BulkResult result;
  std::string parse_error;
  Json answer = Parse(body, &parse_error);
  if (answer.is_discarded()) {
    result.outcome = SendOutcome::kDrop;
    result.error = parse_error;
    return result;
  }
  auto errors = answer.is_object() ? answer.find("errors") : answer.end();
  // The items are searched only when "errors" is true; otherwise the default result stands, with
  // no error text.
  if (!answer.is_object() || errors == answer.end() || !errors->is_boolean() || !errors->get<bool>()) {
    return result;
  }
  auto list = answer.find("items");
  if (list == answer.end() || !list->is_array()) return result;
  std::string first_type, first_reason;
  size_t k = 0;
  for (const Json& item : *list) {
    // Positions past the request's own documents are ignored, so each recorded index is valid for
    // the caller's list.
    if (k >= items) break;
    // An item is an object whose one key is the action's name, so its first value is taken
    // whatever that name is.
    const Json* action = item.is_object() && !item.empty() ? &item.begin().value() : nullptr;
    // A status that cannot be read stays 0, which is not 2xx and not sent again, so the item
    // counts as rejected.
    int status = 0;
    if (action && action->is_object()) {
      if (auto s = action->find("status"); s != action->end() && s->is_number_integer()) status = s->get<int>();
    }
    if (!Is2xx(status)) {
      std::string type, reason;
      if (action && action->is_object()) {
        if (auto e = action->find("error"); e != action->end()) ErrorDetails(*e, &type, &reason);
      }
      // This test must come before the push below: both lists are empty only at the first refusal.
      // The strings are copied because the rejected entry may take them by move.
      if (result.send_again.empty() && result.rejected.empty()) {
        first_type = type;
        first_reason = reason;
      }
      if (ItemGoesAgain(status)) {
        result.send_again.push_back(k);
        if (status == 403 || status == 404) result.access_refused = true;
      } else {
        result.rejected.push_back({k, status, std::move(type), std::move(reason)});
      }
    }
    ++k;
  }
  size_t refused = result.send_again.size() + result.rejected.size();
  if (refused > 0) {
    result.error = Format("%zu of %zu documents rejected, %zu kept to send again; first rejection: %s [type=%s]",
                          refused, items, result.send_again.size(), first_reason.c_str(), first_type.c_str());
  }
  return result;
}

}  // namespace orvenna::platform::es
