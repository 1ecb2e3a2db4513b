#include "elasticsearch/bulk_answer.h"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <yajl/yajl_parse.h>

#include "base/strings.h"

namespace orvenna::elasticsearch {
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
    default: return status >= 300 && status < 400 ? "Redirection" : "Unknown Status";
  }
}

// The error's type and reason in an Elasticsearch error object, either
// {"error":{"type":..,"reason":..}} or {"error":"text"}.
void ErrorDetails(const Json& error, std::string* type, std::string* reason) {
  if (error.is_string()) {
    *reason = error.get<std::string>();
    return;
  }
  if (!error.is_object()) return;
  if (auto it = error.find("type"); it != error.end() && it->is_string()) *type = it->get<std::string>();
  if (auto it = error.find("reason"); it != error.end() && it->is_string()) *reason = it->get<std::string>();
}

// A document refused with one of these goes again later: the node is busy
// or failing (429, 5xx), or the access is refused (403, for example a
// cluster block; 404, a missing index with auto-creation off).
bool ItemGoesAgain(int status) { return status == 429 || status >= 500 || status == 403 || status == 404; }

}  // namespace

bool IsMissingPipeline(std::string_view reason) {
  return reason.starts_with("pipeline with id [") && reason.ends_with("] does not exist");
}

bool IsAccessStatus(int status) {
  return status == 401 || status == 403 || status == 404 || status == 407 || status == 408;
}

bool IsRequestRefusalStatus(int status) {
  return !Is2xx(status) && status != 400 && status != 413 && status != 429 && status < 500 &&
         !IsAccessStatus(status);
}

SendOutcome OutcomeOfStatus(int status) {
  if (Is2xx(status)) return SendOutcome::kSent;
  if (status == 413) return SendOutcome::kTooLarge;
  // Only an answer that blames the documents may cost documents: a 400
  // whose error does (see ReadErrorAnswer). Any other status says nothing
  // of them (a redirect, a proxy's refusal, a status not known here).
  return SendOutcome::kSendAgain;
}

bool BlamesTheContent(std::string_view type) {
  // What Elasticsearch and OpenSearch answer a whole bulk request with when
  // an action or document line cannot be read or indexed; an error of
  // another type (or none: a proxy's page) says nothing of the documents.
  static constexpr std::string_view kContentTypes[] = {
      "mapper_parsing_exception",  "document_parsing_exception", "parse_exception",
      "x_content_parse_exception", "json_parse_exception",       "json_e_o_f_exception",
      "not_x_content_exception",   "illegal_argument_exception", "action_request_validation_exception",
      "strict_dynamic_mapping_exception",
  };
  return std::find(std::begin(kContentTypes), std::end(kContentTypes), type) != std::end(kContentTypes);
}

BulkResult ReadErrorAnswer(int status, std::string_view body) {
  BulkResult result;
  result.status = status;
  result.outcome = OutcomeOfStatus(status);
  if (IsAccessStatus(status)) result.fault = Fault::kAccessRefused;
  if (IsRequestRefusalStatus(status)) result.fault = Fault::kRequestRefused;
  ErrorOf(body, &result.type, &result.reason);
  if (status == 400) {
    // A 400 comes as often from a proxy or a version mismatch as from the
    // documents: only an error that blames them may cost documents. A
    // missing pipeline is the cluster's state, not the documents' fault.
    result.pipeline_missing = IsMissingPipeline(result.reason);
    const bool content_refused = BlamesTheContent(result.type) && !result.pipeline_missing;
    result.outcome = content_refused ? SendOutcome::kDrop : SendOutcome::kSendAgain;
    result.fault = content_refused ? Fault::kContentRefused : Fault::kRequestRefused;
  }
  result.error = StatusFailure(status, result.type, result.reason);
  return result;
}

void ErrorOf(std::string_view body, std::string* type, std::string* reason) {
  Json answer = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_object()) return;
  auto error = answer.find("error");
  if (error != answer.end()) ErrorDetails(*error, type, reason);
}

std::string StatusFailure(int status, std::string_view body) {
  std::string type, reason;
  ErrorOf(body, &type, &reason);
  return StatusFailure(status, type, reason);
}

std::string StatusFailure(int status, std::string_view type, std::string_view reason) {
  std::string text = base::Format("Error %d (%s)", status, ReasonPhrase(status).c_str());
  if (!reason.empty()) text.append(": ").append(reason);
  if (!type.empty()) text.append(" [type=").append(type).append("]");
  return text;
}

// The reader's state between chunks: where in the answer the parser is,
// and what it kept. Depths count the containers open: 1 the answer, 2 its
// "items" array, 3 an item, 4 the item's action, 5 the action's "error".
struct BulkAnswerReader::State {
  // What the next value is, by the key before it.
  enum class Next { kOther, kErrors, kItems, kAction, kStatus, kError, kType, kReason };

  State(size_t n, bool conflicts_stored) : items(n), conflict_is_stored(conflicts_stored) {}

  const size_t items;
  const bool conflict_is_stored;
  yajl_handle parser = nullptr;
  int depth = 0;
  Next next = Next::kOther;
  bool root_object = false;
  bool errors_seen = false;
  bool errors = false;
  bool items_seen = false;
  bool in_items = false;
  bool in_item = false;
  bool action_named = false;  // the item's first key was read
  bool in_action = false;
  bool in_error = false;
  // The item being read.
  int status = 0;
  std::string type, reason;
  // Items read (the next item's place) and those not taken.
  size_t read = 0;
  std::vector<ItemFailure> failures;
  size_t kept_bytes = 0;  // of types and reasons, bounded

  // An item's error text past these is not kept: an answer where every
  // item fails with a long reason must not cost more than its request.
  static constexpr size_t kMaxText = 1024;
  static constexpr size_t kMaxKeptBytes = size_t{16} << 20;

  void Keep(std::string_view text, std::string* out) {
    text = text.substr(0, kMaxText);
    if (kept_bytes + text.size() > kMaxKeptBytes) return;
    kept_bytes += text.size();
    out->assign(text);
  }

  void BeginItem() {
    in_item = true;
    action_named = false;
    status = 0;
    type.clear();
    reason.clear();
  }

  void EndItem() {
    in_item = false;
    const size_t k = read++;
    if (k >= items || Is2xx(status)) return;
    failures.push_back({k, status, std::move(type), std::move(reason)});
    type.clear();
    reason.clear();
  }

  // A value of any kind begins: an item when it stands in "items".
  void Value() {
    if (depth == 2 && in_items) BeginItem();
  }
  // A scalar ended: an item that is not an object ends with it.
  void Scalar() {
    if (depth == 2 && in_items) EndItem();
    next = Next::kOther;
  }

  static State& Of(void* raw) { return *static_cast<State*>(raw); }

  static int OnNull(void* raw) {
    State& s = Of(raw);
    s.Value();
    s.Scalar();
    return 1;
  }
  static int OnBoolean(void* raw, int value) {
    State& s = Of(raw);
    s.Value();
    if (s.next == Next::kErrors) {
      s.errors_seen = true;
      s.errors = value != 0;
    }
    s.Scalar();
    return 1;
  }
  static int OnInteger(void* raw, long long value) {
    State& s = Of(raw);
    s.Value();
    if (s.next == Next::kStatus) s.status = value >= 0 && value < 1000 ? static_cast<int>(value) : 0;
    s.Scalar();
    return 1;
  }
  static int OnDouble(void* raw, double) {
    State& s = Of(raw);
    s.Value();
    s.Scalar();
    return 1;
  }
  static int OnString(void* raw, const unsigned char* text, size_t size) {
    State& s = Of(raw);
    s.Value();
    std::string_view value(reinterpret_cast<const char*>(text), size);
    if (s.next == Next::kError || s.next == Next::kReason) s.Keep(value, &s.reason);
    if (s.next == Next::kType) s.Keep(value, &s.type);
    s.Scalar();
    return 1;
  }
  static int OnStartMap(void* raw) {
    State& s = Of(raw);
    s.Value();
    if (s.depth == 0) s.root_object = true;
    if (s.depth == 3 && s.in_item && s.next == Next::kAction) s.in_action = true;
    if (s.depth == 4 && s.in_action && s.next == Next::kError) s.in_error = true;
    ++s.depth;
    s.next = Next::kOther;
    return 1;
  }
  static int OnKey(void* raw, const unsigned char* text, size_t size) {
    State& s = Of(raw);
    std::string_view key(reinterpret_cast<const char*>(text), size);
    s.next = Next::kOther;
    if (s.depth == 1) {
      if (key == "errors") s.next = Next::kErrors;
      if (key == "items") s.next = Next::kItems;
    } else if (s.depth == 3 && s.in_item && !s.action_named) {
      s.action_named = true;  // {"index": {...}}: the action's name is any
      s.next = Next::kAction;
    } else if (s.depth == 4 && s.in_action) {
      if (key == "status") s.next = Next::kStatus;
      if (key == "error") s.next = Next::kError;
    } else if (s.depth == 5 && s.in_error) {
      if (key == "type") s.next = Next::kType;
      if (key == "reason") s.next = Next::kReason;
    }
    return 1;
  }
  static int OnEndMap(void* raw) {
    State& s = Of(raw);
    --s.depth;
    if (s.depth == 4) s.in_error = false;
    if (s.depth == 3) s.in_action = false;
    if (s.depth == 2 && s.in_items) s.EndItem();
    s.next = Next::kOther;
    return 1;
  }
  static int OnStartArray(void* raw) {
    State& s = Of(raw);
    s.Value();
    if (s.depth == 1 && s.next == Next::kItems) s.in_items = s.items_seen = true;
    ++s.depth;
    s.next = Next::kOther;
    return 1;
  }
  static int OnEndArray(void* raw) {
    State& s = Of(raw);
    --s.depth;
    if (s.depth == 1) s.in_items = false;
    if (s.depth == 2 && s.in_items) s.EndItem();
    s.next = Next::kOther;
    return 1;
  }

  static constexpr yajl_callbacks kCallbacks = {OnNull,   OnBoolean,  OnInteger,    OnDouble,   nullptr, OnString,
                                                OnStartMap, OnKey,    OnEndMap,     OnStartArray, OnEndArray};

  // The parser's error text, on one line.
  std::string ParserError(std::string_view chunk) {
    unsigned char* text = yajl_get_error(parser, 0, reinterpret_cast<const unsigned char*>(chunk.data()),
                                         chunk.size());
    std::string out = text ? reinterpret_cast<const char*>(text) : "invalid JSON";
    if (text) yajl_free_error(parser, text);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '.')) out.pop_back();
    return out;
  }

  std::string parse_error;  // set once the body failed to parse; the rest is not read
};

BulkAnswerReader::BulkAnswerReader(size_t items, bool conflict_is_stored)
    : state_(std::make_unique<State>(items, conflict_is_stored)) {
  state_->parser = yajl_alloc(&State::kCallbacks, nullptr, state_.get());
}

BulkAnswerReader::~BulkAnswerReader() { yajl_free(state_->parser); }

void BulkAnswerReader::Feed(std::string_view chunk) {
  State& s = *state_;
  if (!s.parse_error.empty() || chunk.empty()) return;
  if (yajl_parse(s.parser, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size()) != yajl_status_ok) {
    s.parse_error = s.ParserError(chunk);
  }
}

BulkResult BulkAnswerReader::Result() {
  State& s = *state_;
  BulkResult result;
  if (s.parse_error.empty() && yajl_complete_parse(s.parser) != yajl_status_ok) s.parse_error = s.ParserError("");
  std::string why = s.parse_error;
  if (why.empty() && !(s.root_object && (s.errors_seen || s.items_seen))) {
    why = "it has neither \"errors\" nor \"items\"";
  }
  if (!why.empty()) {
    result.outcome = SendOutcome::kSendAgain;
    result.fault = Fault::kNotBulkAnswer;
    result.error = "the answer is not a bulk answer (" + why + "); its documents are sent again";
    return result;
  }
  if (!s.errors) return result;  // the node says every item went in
  std::string first_type, first_reason;
  bool first_named = false;
  for (ItemFailure& f : s.failures) {
    if (s.conflict_is_stored && f.status == 409) {
      ++result.already_stored;
      continue;
    }
    if (!first_named) {
      first_named = true;
      first_type = f.type;
      first_reason = f.reason;
    }
    if (f.status == 400 && IsMissingPipeline(f.reason)) {
      result.pipeline_missing = true;
      result.send_again.push_back(std::move(f));
    } else if (ItemGoesAgain(f.status)) {
      if (f.status == 403 || f.status == 404) result.documents_access_refused = true;
      result.send_again.push_back(std::move(f));
    } else {
      result.rejected.push_back(std::move(f));
    }
  }
  // No item counts as taken without its status: those the answer left out
  // go again.
  const size_t unread = s.read < s.items ? s.items - s.read : 0;
  for (size_t k = s.read; k < s.items; ++k) result.send_again.push_back({k, 0, {}, {}});
  const size_t refused = result.send_again.size() + result.rejected.size();
  if (refused > 0) {
    result.error =
        base::Format("%zu of %zu documents rejected, %zu kept to send again; first rejection: %s [type=%s]", refused,
                     s.items, result.send_again.size(), first_reason.c_str(), first_type.c_str());
    if (unread > 0) result.error += base::Format("; %zu not in the answer", unread);
  }
  return result;
}

BulkResult ReadBulkAnswer(std::string_view body, size_t items, bool conflict_is_stored) {
  BulkAnswerReader reader(items, conflict_is_stored);
  reader.Feed(body);
  return reader.Result();
}

}  // namespace orvenna::elasticsearch
