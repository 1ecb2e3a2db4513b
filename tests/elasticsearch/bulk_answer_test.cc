// Reading the node's answers, without a server.
#include "elasticsearch/bulk_answer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvenna::elasticsearch {
namespace {

using ::testing::StartsWith;

TEST(StatusFailureTest, GivesCodeReasonPhraseAndErrorDetails) {
  EXPECT_EQ(StatusFailure(400, R"({"error":{"type":"parsing_exception","reason":"bad line"},"status":400})"),
            "Error 400 (Bad Request): bad line [type=parsing_exception]");
  EXPECT_EQ(StatusFailure(503, ""), "Error 503 (Service Unavailable)");
  EXPECT_EQ(StatusFailure(404, R"({"error":"no handler"})"), "Error 404 (Not Found): no handler");
  EXPECT_EQ(StatusFailure(401, "<html>"), "Error 401 (Unauthorized)");
}

TEST(OutcomeOfStatusTest, WhatBecomesOfARequest) {
  struct Case {
    int status;
    SendOutcome outcome;
    bool access;
  } cases[] = {
      {200, SendOutcome::kSent, false},      {201, SendOutcome::kSent, false},
      {400, SendOutcome::kSendAgain, false}, {409, SendOutcome::kSendAgain, false},
      {301, SendOutcome::kSendAgain, false}, {307, SendOutcome::kSendAgain, false},
      {410, SendOutcome::kSendAgain, false}, {421, SendOutcome::kSendAgain, false},
      {422, SendOutcome::kSendAgain, false}, {431, SendOutcome::kSendAgain, false},
      {451, SendOutcome::kSendAgain, false}, {499, SendOutcome::kSendAgain, false},
      {100, SendOutcome::kSendAgain, false}, {600, SendOutcome::kSendAgain, false},
      {401, SendOutcome::kSendAgain, true},  {403, SendOutcome::kSendAgain, true},
      {404, SendOutcome::kSendAgain, true},  {407, SendOutcome::kSendAgain, true},
      {408, SendOutcome::kSendAgain, true},  {413, SendOutcome::kTooLarge, false},
      {405, SendOutcome::kSendAgain, false}, {406, SendOutcome::kSendAgain, false},
      {415, SendOutcome::kSendAgain, false},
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
    std::vector<size_t> send_again;
    std::vector<size_t> rejected;
    bool access;
    std::string error;  // the start of it
    bool not_bulk = false;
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
      // An item whose status did not come is not taken: it goes again.
      {R"({"errors":true,"items":[{"index":{"status":201}},{"index":{"status":400}}]})", SendOutcome::kSent,
       {2}, {1}, false, "2 of 3 documents rejected, 1 kept to send again; first rejection:  [type=]; 1 not in "},
      {R"({"errors":true})", SendOutcome::kSent, {0, 1, 2}, {}, false, "3 of 3 documents rejected, 3 kept "},
      // Not a bulk answer (a proxy's page, another API's answer): nothing
      // was taken, everything goes again.
      {"<html>busy</html>", SendOutcome::kSendAgain, {}, {}, false, "the answer is not a bulk answer (", true},
      {"", SendOutcome::kSendAgain, {}, {}, false, "the answer is not a bulk answer (", true},
      {R"({"acknowledged":true})", SendOutcome::kSendAgain, {}, {}, false,
       R"(the answer is not a bulk answer (it has neither "errors" nor "items"); its documents are sent again)", true},
      {R"([{"errors":true}])", SendOutcome::kSendAgain, {}, {}, false, "the answer is not a bulk answer (", true},
      {R"({"errors":true,"items":[{"index":{"status":201}})", SendOutcome::kSendAgain, {}, {}, false,
       "the answer is not a bulk answer (", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    BulkResult result = ReadBulkAnswer(c.body, 3);
    EXPECT_EQ(result.outcome, c.outcome);
    std::vector<size_t> send_again;
    for (const ItemFailure& f : result.send_again) send_again.push_back(f.item);
    EXPECT_EQ(send_again, c.send_again);
    std::vector<size_t> rejected;
    for (const ItemFailure& f : result.rejected) rejected.push_back(f.item);
    EXPECT_EQ(rejected, c.rejected);
    EXPECT_EQ(result.access_refused(), c.access);
    EXPECT_EQ(result.not_bulk_answer(), c.not_bulk);
    if (c.error.empty()) {
      EXPECT_EQ(result.error, "");
    } else {
      EXPECT_THAT(result.error, StartsWith(c.error));
    }
  }
  // A refused item keeps its status and the node's reason.
  BulkResult one = ReadBulkAnswer(
      R"({"errors":true,"items":[{"index":{"status":400,"error":{"type":"t","reason":"r"}}}]})", 1);
  ASSERT_EQ(one.rejected.size(), 1u);
  EXPECT_EQ(one.rejected[0].status, 400);
  EXPECT_EQ(one.rejected[0].type, "t");
  EXPECT_EQ(one.rejected[0].reason, "r");
}

// The reader is fed as libcurl hands the answer over: any cut into chunks
// reads as the whole body does, and nested errors, other members and
// escapes are read for what they are.
TEST(ReadBulkAnswerTest, ChunksReadAsTheWholeBody) {
  const std::string body =
      R"({"took":3,"errors":true,"items":[)"
      R"({"index":{"_index":"logs","_id":"a","status":201,"result":"created","_shards":{"total":2}}},)"
      R"({"index":{"_index":"logs","error":{"type":"mapper_parsing_exception","reason":"bad \"x\"\n",)"
      R"("caused_by":{"type":"json_parse_exception","reason":"deep"},"root_cause":[{"type":"r"}]},"status":400}},)"
      R"({"create":{"status":429,"error":{"type":"es_rejected_execution_exception","reason":"busy"}}},)"
      R"({"index":{"status":503,"error":"shard failed"}},)"
      R"({"index":{"status":200}}]})";
  const BulkResult whole = ReadBulkAnswer(body, 5);
  ASSERT_EQ(whole.rejected.size(), 1u);
  EXPECT_EQ(whole.rejected[0].item, 1u);
  EXPECT_EQ(whole.rejected[0].status, 400);
  EXPECT_EQ(whole.rejected[0].type, "mapper_parsing_exception");
  EXPECT_EQ(whole.rejected[0].reason, "bad \"x\"\n");
  ASSERT_EQ(whole.send_again.size(), 2u);
  EXPECT_EQ(whole.send_again[0].item, 2u);
  EXPECT_EQ(whole.send_again[0].status, 429);
  EXPECT_EQ(whole.send_again[1].item, 3u);
  EXPECT_EQ(whole.send_again[1].status, 503);
  EXPECT_EQ(whole.send_again[1].reason, "shard failed");
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, size_t{64}}) {
    SCOPED_TRACE(chunk);
    BulkAnswerReader reader(5);
    for (size_t at = 0; at < body.size(); at += chunk) reader.Feed(std::string_view(body).substr(at, chunk));
    BulkResult read = reader.Result();
    EXPECT_EQ(read.outcome, SendOutcome::kSent);
    EXPECT_EQ(read.send_again, whole.send_again);
    ASSERT_EQ(read.rejected.size(), 1u);
    EXPECT_EQ(read.rejected[0].reason, whole.rejected[0].reason);
    EXPECT_EQ(read.error, whole.error);
  }
}

// What a whole-request refusal says: only a 400 whose error blames the
// content may cost documents; the rest holds them (a redirect, a proxy's
// 4xx, a status not known here).
TEST(ReadErrorAnswerTest, OnlyA400BlamingTheContentDropsDocuments) {
  const std::string content = R"({"error":{"type":"mapper_parsing_exception","reason":"bad"},"status":400})";
  const std::string other = R"({"error":{"type":"security_exception","reason":"no"},"status":400})";
  struct Case {
    int status;
    std::string body;
    SendOutcome outcome;
    Fault fault;
  } cases[] = {
      {400, content, SendOutcome::kDrop, Fault::kContentRefused},
      {400, "<html>Bad Request</html>", SendOutcome::kSendAgain, Fault::kRequestRefused},
      {400, R"({"error":"text without a type"})", SendOutcome::kSendAgain, Fault::kRequestRefused},
      {400, other, SendOutcome::kSendAgain, Fault::kRequestRefused},
      {405, content, SendOutcome::kSendAgain, Fault::kRequestRefused},
      {406, "", SendOutcome::kSendAgain, Fault::kRequestRefused},
      {415, "", SendOutcome::kSendAgain, Fault::kRequestRefused},
      {409, content, SendOutcome::kSendAgain, Fault::kRequestRefused},
      {301, "", SendOutcome::kSendAgain, Fault::kRequestRefused},
      {422, content, SendOutcome::kSendAgain, Fault::kRequestRefused},
      {451, "", SendOutcome::kSendAgain, Fault::kRequestRefused},
      {429, "", SendOutcome::kSendAgain, Fault::kNone},
      {401, "", SendOutcome::kSendAgain, Fault::kAccessRefused},
      {503, "", SendOutcome::kSendAgain, Fault::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    SCOPED_TRACE(c.body);
    BulkResult result = ReadErrorAnswer(c.status, c.body);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.fault, c.fault);
    EXPECT_EQ(result.error, StatusFailure(c.status, c.body));
  }
}

}  // namespace
}  // namespace orvenna::elasticsearch
