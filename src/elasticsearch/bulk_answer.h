// Reading Elasticsearch's answers: the failure text of a status, what an
// answer that is not 2xx says of the request, and what a 2xx bulk answer
// says of each document, read as it arrives. Pure functions over the
// answer's status and body, any thread may call them; a BulkAnswerReader
// belongs to the one thread that feeds it.
#ifndef ORVENNA_ELASTICSEARCH_BULK_ANSWER_H_
#define ORVENNA_ELASTICSEARCH_BULK_ANSWER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvenna::elasticsearch {

// A status of the 2xx class: the node did what was asked.
inline bool Is2xx(long status) { return status >= 200 && status <= 299; }

// What becomes of the documents of a bulk request.
enum class SendOutcome {
  kSent,       // the node took the request (see BulkResult::send_again)
  kSendAgain,  // no answer, 429, 5xx, access refused, no node: send them again later
  kTooLarge,   // 413: send the documents again in smaller requests
  kDrop,       // 400 blaming the documents
};

// The node of a result that reached none.
inline constexpr size_t kNoNodeIndex = static_cast<size_t>(-1);

// A document the node did not take: refused for good, or asked for again.
struct ItemFailure {
  size_t item = 0;  // its place in the request, from 0
  int status = 0;
  std::string type;
  std::string reason;
  bool operator==(const ItemFailure&) const = default;
};

// What stood in the way of a request as a whole, when anything did; the
// sender treats each kind in its own way. Faults of single documents are
// the items' (ItemFailure, and the flags below).
enum class Fault {
  kNone,            // a bulk answer, or a status that asks only for later (429, 5xx) or smaller (413)
  kUnreachable,     // no status: no connection could be made, or no node was live
  kLostPost,        // no status after the connection was made: the POST went, or partly, and the
                    // connection failed (reset, closed) before an answer
  kTimedOut,        // no status in the request's time, or by the shutdown's cut-off
  kCancelled,       // no status: the sender's context ended the request
  kAccessRefused,   // 401, 403, 404, 407 or 408 for the request
  kRequestRefused,  // any status but 2xx, 413, 429, 5xx and the access statuses (a redirect, 405,
                    // 406, 409, 415, 421, ..., or a 400 without an Elasticsearch error that blames the
                    // content): often a proxy or a version mismatch; held like a refused access
  kContentRefused,  // 400 whose Elasticsearch error blames the content (kDrop): some documents may be
                    // fine, so the request is split down to single documents before any is refused
  kNotBulkAnswer,   // 2xx whose body is not a bulk answer (a proxy's page): nothing says the documents
                    // went in, so they go again (kSendAgain)
};

struct BulkResult {
  SendOutcome outcome = SendOutcome::kSent;
  Fault fault = Fault::kNone;
  std::string error;   // empty when every document went in
  int status = 0;      // the answer's status; 0 when none came
  // Which node (its place in the address list) the last POST went to;
  // kNoNodeIndex when none was made.
  size_t node = kNoNodeIndex;
  // With kRequestRefused for a redirect: where it points (credentials
  // masked). Redirects are not followed.
  std::string location;
  // With kSent: a document refused with 403 or 404 (a cluster block, a
  // missing index with auto-creation off), sent again like the rest.
  bool documents_access_refused = false;

  // No status came: the node may have taken the documents all the same.
  bool no_answer() const {
    return fault == Fault::kUnreachable || fault == Fault::kLostPost || fault == Fault::kTimedOut ||
           fault == Fault::kCancelled;
  }
  // The access, not the documents, is at fault, for the request or for one
  // of its documents.
  bool access_refused() const { return fault == Fault::kAccessRefused || documents_access_refused; }
  bool request_refused() const { return fault == Fault::kRequestRefused; }
  bool not_bulk_answer() const { return fault == Fault::kNotBulkAnswer; }

  // With kSent: items to send again (a status of 0: the answer left them
  // out), and items refused for good, in the order of the request.
  std::vector<ItemFailure> send_again;
  std::vector<ItemFailure> rejected;
  // With kSent: documents whose create was refused because a document of
  // their id exists (409), when that counts as stored: a record read again.
  size_t already_stored = 0;
  // The request names an ingest pipeline the node does not have: its
  // documents are not at fault (items or the whole request, 400), and are
  // kept until it has.
  bool pipeline_missing = false;
  // For an answer that is not 2xx: the node's error type and reason, when
  // its body gives them.
  std::string type;
  std::string reason;
};

// The error type and reason of an Elasticsearch error answer's body, when
// it gives them.
void ErrorOf(std::string_view body, std::string* type, std::string* reason);

// What becomes of a request answered with a status other than 2xx, by the
// status alone (see ReadErrorAnswer for what the body adds).
SendOutcome OutcomeOfStatus(int status);
// 401, 403, 404, 407 and 408: the request may go through once access is
// granted again.
bool IsAccessStatus(int status);
// Any status that is not 2xx, 400, 413, 429, 5xx or an access status (a
// redirect, 405, 406, 409, 415, ...): the request, not its documents, is
// refused; it may go through once the node (or a proxy before it) is
// mended.
bool IsRequestRefusalStatus(int status);
// Whether an Elasticsearch error of `type` on a whole bulk request blames
// the documents (an action or document line it could not read).
bool BlamesTheContent(std::string_view type);

// What an answer with `status` (not 2xx) and `body` says of the request:
// outcome, flags, the error's type and reason, and the failure text.
BulkResult ReadErrorAnswer(int status, std::string_view body);

// The client's failure text for an answer with `status`: code, reason
// phrase and, when the JSON body gives them, the error's reason and type.
std::string StatusFailure(int status, std::string_view body);
// The same from the type and reason ErrorOf read already.
std::string StatusFailure(int status, std::string_view type, std::string_view reason);

// Reads the body of a 2xx answer to a bulk request of `items` documents as
// libcurl hands it over, chunk by chunk, keeping of each item only its
// status and, for one not taken, its error's type and reason: an answer of
// any length costs memory for the failures only. Result():
// - "errors": true: each item's status decides; an item whose status did
//   not come (an answer with fewer items) goes again, as 429 and 5xx do,
//   and so does one refused because the request's pipeline is missing;
// - no "errors": true: the node says every item went in;
// - a body that is not JSON, or not an object with "errors" or "items":
//   not a bulk answer (kSendAgain, not_bulk_answer).
class BulkAnswerReader {
 public:
  // With `conflict_is_stored`, an item refused with 409 counts as stored.
  explicit BulkAnswerReader(size_t items, bool conflict_is_stored = false);
  ~BulkAnswerReader();
  BulkAnswerReader(const BulkAnswerReader&) = delete;
  BulkAnswerReader& operator=(const BulkAnswerReader&) = delete;

  void Feed(std::string_view chunk);
  // Ends the body; call once.
  BulkResult Result();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The same for a body read whole.
BulkResult ReadBulkAnswer(std::string_view body, size_t items, bool conflict_is_stored = false);

// Whether an error's reason says that the request's ingest pipeline does
// not exist: "pipeline with id [<name>] does not exist".
bool IsMissingPipeline(std::string_view reason);

}  // namespace orvenna::elasticsearch

#endif  // ORVENNA_ELASTICSEARCH_BULK_ANSWER_H_
