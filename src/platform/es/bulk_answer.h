// Reading Elasticsearch's answers: the failure text of a status, and what a
// 2xx bulk answer says of each document. Pure functions over the answer's
// status and body; any thread may call them.
#ifndef ORVENNA_PLATFORM_ES_BULK_ANSWER_H_
#define ORVENNA_PLATFORM_ES_BULK_ANSWER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvenna::platform::es {

// What becomes of the documents of a bulk request.
enum class SendOutcome {
  kSent,       // the node took the request (see BulkResult::send_again)
  kSendAgain,  // no answer, 429, 5xx, access refused, no node: send them again later
  kTooLarge,   // 413: send the documents again in smaller requests
  kDrop,       // 400 or another 4xx, or an answer that cannot be read
};

// A document the node refused for good.
struct ItemFailure {
  size_t item = 0;  // its place in the request, from 0
  int status = 0;
  std::string type;
  std::string reason;
};

struct BulkResult {
  SendOutcome outcome = SendOutcome::kSent;
  std::string error;   // empty when every document went in
  int status = 0;      // the answer's status; 0 when none came
  // No status came (a failed connection or a time-out): the node may have
  // taken the documents all the same.
  bool no_answer = false;
  bool timed_out = false;
  // The access, not the documents, is at fault: 401, 403, 404, 407 or 408
  // for the request, or 403 or 404 for one of its documents.
  bool access_refused = false;
  std::vector<size_t> send_again;     // with kSent: items (from 0) to send again
  std::vector<ItemFailure> rejected;  // with kSent: items refused for good
  // For an answer that is not 2xx: the node's error type and reason, when
  // its body gives them.
  std::string type;
  std::string reason;
};

// The error type and reason of an Elasticsearch error answer's body, when
// it gives them.
void ErrorOf(std::string_view body, std::string* type, std::string* reason);

// What becomes of a request answered with a status other than 2xx.
SendOutcome OutcomeOfStatus(int status);
// 401, 403, 404, 407 and 408: the request may go through once access is
// granted again.
bool IsAccessStatus(int status);

// The client's failure text for an answer with `status`: code, reason
// phrase and, when the JSON body gives them, the error's reason and type.
std::string StatusFailure(int status, std::string_view body);
// The same from the type and reason ErrorOf read already.
std::string StatusFailure(int status, std::string_view type, std::string_view reason);

// Reads the body of a 2xx answer to a bulk request of `items` documents:
// which items go again (429, 5xx, 403, 404) and which were refused for good.
// A body that is not JSON drops the request with the JSON reader's error:
// the node answered 2xx, so the documents most likely went in.
BulkResult ReadBulkAnswer(std::string_view body, size_t items);

}  // namespace orvenna::platform::es

#endif  // ORVENNA_PLATFORM_ES_BULK_ANSWER_H_
