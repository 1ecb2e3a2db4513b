// Reading the node's answers, without a server.
#include "platform/es/bulk_answer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvenna::platform::es {
namespace {

using ::testing::StartsWith;

// The reason comes first and the type follows in brackets. An error that is a bare string serves
// as the reason, and a body that is empty or not JSON leaves just the code and its phrase.
TEST(StatusFailureTest, GivesCodeReasonPhraseAndErrorDetails) {
  EXPECT_EQ(StatusFailure(400, R"({"error":{"type":"parsing_exception","reason":"bad line"},"status":400})"),
            "Error 400 (Bad Request): bad line [type=parsing_exception]");
  EXPECT_EQ(StatusFailure(503, ""), "Error 503 (Service Unavailable)");
  EXPECT_EQ(StatusFailure(404, R"({"error":"no handler"})"), "Error 404 (Not Found): no handler");
  EXPECT_EQ(StatusFailure(401, "<html>"), "Error 401 (Unauthorized)");
}

// Statuses about access, 408 among them, are sent again and marked as such; 429 and the 5xx ones
// are sent again without the mark. 400 and 409 are dropped, as the request itself is at fault, and
// 413 has an outcome of its own.
TEST(OutcomeOfStatusTest, WhatBecomesOfARequest) {
  struct Case {
    int status;
    SendOutcome outcome;
    bool access;
  } cases[] = {
      {200, SendOutcome::kSent, false},      {201, SendOutcome::kSent, false},
      {400, SendOutcome::kDrop, false},      {409, SendOutcome::kDrop, false},
      {401, SendOutcome::kSendAgain, true},  {403, SendOutcome::kSendAgain, true},
      {404, SendOutcome::kSendAgain, true},  {407, SendOutcome::kSendAgain, true},
      {408, SendOutcome::kSendAgain, true},  {413, SendOutcome::kTooLarge, false},
      {429, SendOutcome::kSendAgain, false}, {500, SendOutcome::kSendAgain, false},
      {503, SendOutcome::kSendAgain, false}, {504, SendOutcome::kSendAgain, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(OutcomeOfStatus(c.status), c.outcome);
    EXPECT_EQ(IsAccessStatus(c.status), c.access);
  }
}

TEST(ReadBulkAnswerTest, ItemsToSendAgainAndRefused) {
  struct Case {
    std::string body;
    SendOutcome outcome;
    // Positions in the request, counted from 0. For the statuses 201, 429 and 400, item 1 goes
    // again and item 2 is refused; the error text counts both as rejected, hence "2 of 3". The
    // outcome is still kSent, because it speaks for the request and not for its items.
    std::vector<size_t> send_again;
    std::vector<size_t> rejected;
    bool access;
    std::string error;  // the start of it
  } cases[] = {
      {R"({"took":1,"errors":false,"items":[]})", SendOutcome::kSent, {}, {}, false, ""},
      // Without "errors": true the items are not looked at.
      {R"({"items":[{"index":{"status":400}}]})", SendOutcome::kSent, {}, {}, false, ""},
      {R"({"errors":true,"items":[{"index":{"status":201}},)"
       R"({"index":{"status":429,"error":{"type":"es_rejected_execution_exception","reason":"busy"}}},)"
       R"({"index":{"status":400,"error":{"type":"mapper_parsing_exception","reason":"bad"}}}]})",
       SendOutcome::kSent, {1}, {2}, false,
       "2 of 3 documents rejected, 1 kept to send again; first rejection: busy "
       "[type=es_rejected_execution_exception]"},
      // A failing shard and the access go again; the document's own faults do not.
      {R"({"errors":true,"items":[{"index":{"status":503}},{"index":{"status":500}},)"
       R"({"index":{"status":409}}]})",
       SendOutcome::kSent, {0, 1}, {2}, false, "3 of 3 documents rejected, 2 kept to send again; "},
      {R"({"errors":true,"items":[{"index":{"status":403,"error":{"type":"cluster_block_exception",)"
       R"("reason":"blocked"}}},{"index":{"status":404}},{"index":{"status":200}}]})",
       SendOutcome::kSent, {0, 1}, {}, true,
       "2 of 3 documents rejected, 2 kept to send again; first rejection: blocked [type=cluster_block_exception]"},
      // Items past the request's count are ignored; an item without a status is refused.
      {R"({"errors":true,"items":[{"create":{}},{"index":{"status":201}},{"index":{"status":400}},)"
       R"({"index":{"status":400}}]})",
       SendOutcome::kSent, {}, {0, 2}, false, "2 of 3 documents rejected, 0 kept to send again; "},
      {"<html>busy</html>", SendOutcome::kDrop, {}, {}, false, "[json.exception.parse_error.101] "},
      {"", SendOutcome::kDrop, {}, {}, false, "[json.exception.parse_error.101] "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // 3 is the number of documents in the request; it bounds the items read and is the total named
    // in the error text.
    BulkResult result = ReadBulkAnswer(c.body, 3);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.send_again, c.send_again);
    std::vector<size_t> rejected;
    // Only the positions are compared here; the details of a refused item are checked after the
    // loop.
    for (const ItemFailure& f : result.rejected) rejected.push_back(f.item);
    EXPECT_EQ(rejected, c.rejected);
    EXPECT_EQ(result.access_refused, c.access);
    // Needs its own branch, since any text starts with the empty string and an unexpected error
    // would pass unseen.
    if (c.error.empty()) {
      EXPECT_EQ(result.error, "");
    } else {
      // Just the start is compared: the JSON library words the rest of a parse error, and some
      // cases leave out the first rejection.
      EXPECT_THAT(result.error, StartsWith(c.error));
    }
  }
  // A refused item keeps its status and the node's reason.
  BulkResult one = ReadBulkAnswer(
      R"({"errors":true,"items":[{"index":{"status":400,"error":{"type":"t","reason":"r"}}}]})", 1);
  // An assert, because the lines below read the first element.
  ASSERT_EQ(one.rejected.size(), 1u);
  EXPECT_EQ(one.rejected[0].status, 400);
  EXPECT_EQ(one.rejected[0].type, "t");
  EXPECT_EQ(one.rejected[0].reason, "r");
}

}  // namespace
}  // namespace orvenna::platform::es
