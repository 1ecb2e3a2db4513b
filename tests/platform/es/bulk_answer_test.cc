// Reading the node's answers, without a server.
#include "platform/es/bulk_answer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvenna::platform::es {
namespace {

using ::testing::StartsWith;

TEST(StatusFailureTest, GivesCodeReasonPhraseAndErrorDetails) {
  EXPECT_EQ(StatusFailure(400, R"({"error":{"type":"parsing_exception","reason":"bad line"},"status":400})"),
            "Error 400 (Bad Request): bad line [type=parsing_exception]");
  EXPECT_EQ(StatusFailure(503, ""), "Error 503 (Service Unavailable)");
  EXPECT_EQ(StatusFailure(404, R"({"error":"no handler"})"), "Error 404 (Not Found): no handler");
  EXPECT_EQ(StatusFailure(401, "<html>"), "Error 401 (Unauthorized)");
}

TEST(ReadBulkAnswerTest, ItemsToSendAgainAndRefused) {
  struct Case {
    std::string body;
    SendOutcome outcome;
    std::vector<size_t> send_again;
    size_t rejected;
    std::string error;  // the start of it
  } cases[] = {
      {R"({"took":1,"errors":false,"items":[]})", SendOutcome::kSent, {}, 0, ""},
      // Without "errors": true the items are not looked at.
      {R"({"items":[{"index":{"status":400}}]})", SendOutcome::kSent, {}, 0, ""},
      {R"({"errors":true,"items":[{"index":{"status":201}},)"
       R"({"index":{"status":429,"error":{"type":"es_rejected_execution_exception","reason":"busy"}}},)"
       R"({"index":{"status":400,"error":{"type":"mapper_parsing_exception","reason":"bad"}}}]})",
       SendOutcome::kSent, {1}, 1,
       "2 of 3 documents rejected, 1 kept to send again; first rejection: busy "
       "[type=es_rejected_execution_exception]"},
      // Items past the request's count are ignored; an item without a status is refused.
      {R"({"errors":true,"items":[{"create":{}},{"index":{"status":201}},{"index":{"status":400}},)"
       R"({"index":{"status":400}}]})",
       SendOutcome::kSent, {}, 2, "2 of 3 documents rejected, 0 kept to send again; "},
      {"<html>busy</html>", SendOutcome::kDrop, {}, 0, "[json.exception.parse_error.101] "},
      {"", SendOutcome::kDrop, {}, 0, "[json.exception.parse_error.101] "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    BulkResult result = ReadBulkAnswer(c.body, 3);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.send_again, c.send_again);
    EXPECT_EQ(result.rejected, c.rejected);
    if (c.error.empty()) {
      EXPECT_EQ(result.error, "");
    } else {
      EXPECT_THAT(result.error, StartsWith(c.error));
    }
  }
}

}  // namespace
}  // namespace orvenna::platform::es
