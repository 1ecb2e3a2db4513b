// The local bulk endpoint when it only counts: its answers must be what a
// node writes, item for item, so that a client measured against it pays for
// reading one; and a client that asks before sending a large body is told
// to go on.
#include "support/bulk_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "elasticsearch/bulk_answer.h"
#include "support/http_get.h"

namespace orvenna::test {
namespace {

using Json = nlohmann::json;

// Sends three actions in one body: an index with an id, an index without one and a create, so that
// given ids, generated ids and both operation names are checked against one answer.
TEST(CountingBulkEndpointTest, AnswersEveryItemAsANodeDoes) {
  BulkEndpointOptions options;
  options.count_only = true;
  BulkEndpoint es(options);
  ASSERT_EQ(es.error(), "");
  // The third id is written escaped, as JSON needs, and holds a real quote once parsed. The
  // endpoint must escape it again in its answer, or the parse below would fail.
  const std::string body =
      "{\"index\":{\"_index\":\"logs\",\"_id\":\"nginx-0-41\"}}\n{\"message\":\"a\"}\n"
      "{\"index\":{\"_index\":\"logs-2021.03.15\"}}\n{\"message\":\"b\"}\n"
      "{\"create\":{\"_index\":\"logs\",\"_id\":\"x\\\"y-1-2\"}}\n{\"message\":\"c\"}\n";
  HttpAnswer a = HttpSend(es.url() + "/_bulk", "POST", body, "application/x-ndjson");
  ASSERT_EQ(a.status, 200) << a.error;
  Json answer = Json::parse(a.body);
  ASSERT_TRUE(answer.contains("took")) << a.body;
  EXPECT_EQ(answer["errors"], false);
  // Fatal, because the loop below indexes three items.
  ASSERT_EQ(answer["items"].size(), 3u) << a.body;
  struct Want {
    const char* op;
    const char* index;
    const char* id;  // empty: a generated one
  };
  const Want wants[] = {{"index", "logs", "nginx-0-41"}, {"index", "logs-2021.03.15", ""}, {"create", "logs", "x\"y-1-2"}};
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const Json& item = answer["items"][k];
    // The item is const, and nlohmann's operator[] on a const object has undefined behaviour for a
    // missing key, so the operation's name is asserted before it is used.
    ASSERT_TRUE(item.contains(wants[k].op)) << item.dump();
    const Json& taken = item[wants[k].op];
    EXPECT_EQ(taken["_index"], wants[k].index);
    EXPECT_EQ(taken["status"], 201);
    // On a new endpoint the sequence numbers run 0, 1, 2 in the order of the body, across both
    // indices.
    EXPECT_EQ(taken["_seq_no"], k);
    if (*wants[k].id) {
      EXPECT_EQ(taken["_id"], wants[k].id);
    } else {
      // Elasticsearch generates ids of 20 characters; only the length can be checked here, as the
      // value is not known beforehand.
      EXPECT_EQ(taken["_id"].get<std::string>().size(), 20u);
    }
  }
  // The service's own reader finds every document taken.
  elasticsearch::BulkResult read = elasticsearch::ReadBulkAnswer(a.body, 3);
  EXPECT_EQ(read.outcome, elasticsearch::SendOutcome::kSent);
  EXPECT_TRUE(read.send_again.empty());
  EXPECT_TRUE(read.rejected.empty());
  EXPECT_EQ(es.DocumentCount(), 3u);
}

// All 50 actions go in one request, so ids made within a single answer must differ too.
TEST(CountingBulkEndpointTest, GeneratedIdsDiffer) {
  BulkEndpointOptions options;
  options.count_only = true;
  BulkEndpoint es(options);
  std::string body;
  for (int k = 0; k < 50; ++k) body += "{\"index\":{\"_index\":\"logs\"}}\n{}\n";
  HttpAnswer a = HttpSend(es.url() + "/_bulk", "POST", body, "application/x-ndjson");
  ASSERT_EQ(a.status, 200) << a.error;
  std::set<std::string> ids;
  // Kept in a named variable: the loop's range is a reference into it, which would dangle if the
  // parse result were a temporary.
  const Json answer = Json::parse(a.body);
  for (const Json& item : answer["items"]) ids.insert(item["index"]["_id"].get<std::string>());
  // Equal ids collapse in the set and a missing item adds nothing, so 50 proves both the count and
  // the difference.
  EXPECT_EQ(ids.size(), 50u);
}

// Reads from `fd` until `text` came, for at most 10 s.
bool ReadUntil(int fd, const std::string& text, std::string* got) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char chunk[4096];
  // `got` keeps what earlier calls read, so text that has already come ends the loop without
  // another read.
  while (got->find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop look at the deadline again; recv is called only
    // once poll reports something.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    // The peer closed or the read failed. The loop has already searched everything read before, so
    // the text cannot be there.
    if (n <= 0) return false;
    got->append(chunk, static_cast<size_t>(n));
  }
  return got->find(text) != std::string::npos;
}

// Uses a raw socket to control when the body leaves: the head goes alone, and the document follows
// only after the interim answer.
TEST(BulkEndpointTest, TellsAClientThatAsksFirstToGoOn) {
  BulkEndpoint es;
  ASSERT_EQ(es.error(), "");
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(es.port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const std::string document = "{\"index\":{\"_index\":\"logs\"}}\n{}\n";
  // Content-Length announces the 31 bytes of `document`, though none of them is sent yet.
  const std::string head = "POST /_bulk HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-ndjson\r\n"
                           "Expect: 100-continue\r\nContent-Length: " +
                           std::to_string(document.size()) + "\r\n\r\n";
  // MSG_NOSIGNAL turns a closed connection into a failed send instead of a SIGPIPE that would end
  // the test program.
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::string got;
  EXPECT_TRUE(ReadUntil(fd, "\r\n\r\n", &got)) << got;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) << got;
  ASSERT_EQ(::send(fd, document.data(), document.size(), MSG_NOSIGNAL), static_cast<ssize_t>(document.size()));
  // The final answer is appended after the interim one in `got`, so its status line is searched
  // for, not expected at the start.
  EXPECT_TRUE(ReadUntil(fd, "\"items\":[", &got)) << got;
  EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
  ::close(fd);
  EXPECT_EQ(es.DocumentCount(), 1u);
}

}  // namespace
}  // namespace orvenna::test
