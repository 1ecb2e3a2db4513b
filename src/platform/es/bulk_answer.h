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
  kSendAgain,  // transport failure, 429, 5xx, no node: send them again later
  kDrop,       // 400 or another 4xx, or an answer that cannot be read
};

struct BulkResult {
  SendOutcome outcome = SendOutcome::kSent;
  std::string error;                // empty when every document went in
  std::vector<size_t> send_again;   // with kSent: items (from 0) refused with 429
  size_t rejected = 0;              // with kSent: items refused for good
};

// The client's failure text for an answer with `status`: code, reason
// phrase and, when the JSON body gives them, the error's reason and type.
std::string StatusFailure(int status, std::string_view body);

// Reads the body of a 2xx answer to a bulk request of `items` documents:
// which items go again and which were refused. A body that is not JSON
// drops the request with the JSON reader's error: the node answered 2xx, so
// the documents most likely went in.
BulkResult ReadBulkAnswer(std::string_view body, size_t items);

}  // namespace orvenna::platform::es

#endif  // ORVENNA_PLATFORM_ES_BULK_ANSWER_H_
