// BulkEndpoint: a small Elasticsearch stand-in on 127.0.0.1 for tests, the
// benchmark and the local quick start. It answers HEAD on its path and
// POST <path>/_bulk with a real bulk answer, can be scripted (statuses per
// request, rejected items, a closed port) and records every request.
// The endpoint owns its threads (one accepting, one per connection) and
// joins them in Stop or its destructor; every method may be called from any
// thread.
#ifndef ORVENNA_TESTS_SUPPORT_BULK_ENDPOINT_H_
#define ORVENNA_TESTS_SUPPORT_BULK_ENDPOINT_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace orvenna::test {

struct BulkRequest {
  std::string method;
  std::string target;                         // path with query, as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;        // as the client meant it: a gzip body is decompressed
  size_t wire_bytes = 0;   // the body's size as sent
  int connection = 0;  // number of the connection it came on, from 1
  std::chrono::steady_clock::time_point received;  // when its body was complete
};

struct BulkEndpointOptions {
  uint16_t port = 0;     // 0: a free port
  std::string path;      // the node's path, e.g. "/es"; "" for the root
  // Keep only the sizes and counts, not the requests (benchmark, tool).
  // Every document is taken and answered as a node answers it: an item
  // with its operation, index, id (a generated one when the action has
  // none) and status 201, beside "took" and "errors".
  bool count_only = false;
};

class BulkEndpoint {
 public:
  explicit BulkEndpoint(BulkEndpointOptions options = {});
  ~BulkEndpoint();
  BulkEndpoint(const BulkEndpoint&) = delete;
  BulkEndpoint& operator=(const BulkEndpoint&) = delete;

  // Empty on success, else why the port could not be opened.
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>".
  std::string url() const;

  // The statuses of the next HEAD requests (then 200), and of the next bulk
  // requests (then 200; a 2xx in the script gives the normal bulk answer).
  void ScriptHeadStatuses(std::vector<int> statuses);
  void ScriptBulkStatuses(std::vector<int> statuses);
  // The bodies of the next bulk answers (then the usual ones), whatever
  // their status: a proxy's page, an error without Elasticsearch's object.
  void ScriptBulkBodies(std::vector<std::string> bodies);
  // The next bulk answer reports item k (from 0) with the given status.
  void ScriptItemStatuses(std::map<size_t, int> item_statuses);
  // Until called again with an empty `needle`, every item whose document
  // holds `needle` is answered with `status` (a document an ingest pipeline
  // fails on), whatever else the script says.
  void FailItemsContaining(std::string needle, int status);
  // Until called again with an empty `location`, bulk requests are answered
  // 301 with that Location header and no body (a proxy that sends http to
  // https).
  void RedirectTo(std::string location);
  // Every request whose Authorization header is not `value` is answered
  // 401, as a secured node does; empty takes every request.
  void RequireAuthorization(std::string value);
  // The ingest pipelines the node has: GET <path>/_ingest/pipeline/<name>
  // answers 200 for these and 404 {} for others, and a bulk request naming
  // another (?pipeline=) has each item refused with 400
  // illegal_argument_exception "pipeline with id [<name>] does not exist",
  // as Elasticsearch 8 answers. Until called, every pipeline exists.
  void SetPipelines(std::set<std::string> names);
  // Indices whose name begins with `prefix` are data streams, answered as
  // Elasticsearch 8 answers: an index action is refused (400
  // illegal_argument_exception), a create without "@timestamp" too (400
  // document_parsing_exception), and a create of an id the endpoint stored
  // already meets 409 version_conflict_engine_exception. Empty: none.
  void DataStreams(std::string prefix);

  // Bulk requests get their answer `delay` after they came (a node that
  // takes a request and answers much later, or never); 0 answers at once.
  void HoldAnswers(std::chrono::milliseconds delay);
  // Bulk bodies of more than `bytes` are answered 413; with
  // `before_reading`, the connection is reset as soon as the head says so,
  // without an answer (as a proxy may do): the client sees a failed send.
  // 0 takes any size.
  void RefuseLargerThan(size_t bytes, bool before_reading = false);

  // Closes the port and every open connection: clients are refused.
  void Refuse();
  // Opens the same port again.
  bool Accept();

  // Called with the body of each bulk request that got a 2xx answer, and
  // the number of documents in it, on the connection's thread.
  void SetBulkObserver(std::function<void(std::string_view body, size_t documents)> fn);

  std::vector<BulkRequest> Requests() const;
  std::vector<BulkRequest> BulkRequests() const;  // the POSTs to <path>/_bulk
  // Documents in the bulk requests answered with 2xx (rejected items left out).
  size_t DocumentCount() const;
  // Distinct document ids among them (documents sent with an id only; not
  // kept with count_only).
  size_t DistinctIds() const;
  bool WaitForDistinctIds(size_t n, std::chrono::milliseconds timeout) const;
  // Bulk requests received (any answer).
  bool WaitForBulkRequests(size_t n, std::chrono::milliseconds timeout) const;
  size_t BulkBytes() const;      // bodies of all bulk requests, as meant
  size_t BulkWireBytes() const;  // the same bodies as sent (gzip ones compressed)
  int Connections() const;
  // Waits, at most `timeout`, until `n` requests have been received.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForDocuments(size_t n, std::chrono::milliseconds timeout) const;

  void Stop();

 private:
  struct Connection;
  bool Listen(std::string* error) EXCLUDES(mu_);
  void AcceptLoop() EXCLUDES(mu_);
  void Serve(Connection* conn);
  std::string Answer(const BulkRequest& request, bool* close) EXCLUDES(mu_);
  std::string BulkAnswer(const BulkRequest& request) EXCLUDES(mu_);
  bool RefusesUnread(size_t body_bytes) EXCLUDES(mu_);
  void HoldAnswer(const BulkRequest& request, Connection* conn) EXCLUDES(mu_);
  void NoteId(std::string_view action) EXCLUDES(mu_);
  void CloseConnections() EXCLUDES(mu_);

  const BulkEndpointOptions options_;
  std::string error_;
  uint16_t port_ = 0;

  mutable base::Mutex mu_;
  mutable base::CondVar cv_;  // a request arrived
  // The accepting thread alone opens and closes the port; Refuse and
  // Accept ask for it through want_listen_.
  int listen_fd_ GUARDED_BY(mu_) = -1;
  bool want_listen_ GUARDED_BY(mu_) = true;
  bool listen_error_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::deque<int> head_statuses_ GUARDED_BY(mu_);
  std::deque<int> bulk_statuses_ GUARDED_BY(mu_);
  std::deque<std::string> bulk_bodies_ GUARDED_BY(mu_);
  std::map<size_t, int> item_statuses_ GUARDED_BY(mu_);
  std::string failing_needle_ GUARDED_BY(mu_);
  int failing_status_ GUARDED_BY(mu_) = 0;
  std::string redirect_ GUARDED_BY(mu_);
  std::string authorization_ GUARDED_BY(mu_);
  std::optional<std::set<std::string>> pipelines_ GUARDED_BY(mu_);
  std::string data_streams_ GUARDED_BY(mu_);
  std::chrono::milliseconds hold_ GUARDED_BY(mu_){0};
  size_t refuse_larger_than_ GUARDED_BY(mu_) = 0;
  bool refuse_before_reading_ GUARDED_BY(mu_) = false;
  std::set<std::string> ids_ GUARDED_BY(mu_);
  size_t bulk_count_ GUARDED_BY(mu_) = 0;
  std::function<void(std::string_view, size_t)> observer_ GUARDED_BY(mu_);
  std::vector<BulkRequest> requests_ GUARDED_BY(mu_);
  size_t request_count_ GUARDED_BY(mu_) = 0;
  size_t documents_ GUARDED_BY(mu_) = 0;
  size_t bulk_bytes_ GUARDED_BY(mu_) = 0;
  size_t bulk_wire_bytes_ GUARDED_BY(mu_) = 0;
  int connections_ GUARDED_BY(mu_) = 0;
  std::vector<std::unique_ptr<Connection>> conns_ GUARDED_BY(mu_);
  std::atomic<uint64_t> generated_ids_{0};  // ids made for documents sent without one
  std::thread accept_thread_;
};

}  // namespace orvenna::test

#endif  // ORVENNA_TESTS_SUPPORT_BULK_ENDPOINT_H_
