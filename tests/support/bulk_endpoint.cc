/*
 * Serves HTTP/1.1 over plain loopback sockets and answers as an Elasticsearch node would, with
 * replies that can be scripted. One accepting thread owns the listening socket and starts a thread
 * per connection; that thread gathers bytes until a request is complete, holds it if told to, then
 * builds and sends the answer. Scripts, counters and recorded requests are shared under one mutex:
 * answering code copies or pops what it needs under the lock and works unlocked afterwards.
 * Changes that waiters look for are followed by a signal on one condition variable. Shutdown ends
 * the accepting thread first, then the connections.
 */
#include "support/bulk_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "elasticsearch/gzip.h"

namespace orvenna::test {
namespace {

// The longest a loop sleeps or polls before it looks at its stop flags again. It therefore bounds
// how late Stop, Refuse and Accept are noticed, and how far a held answer may overrun its delay.
constexpr int kPollMillis = 20;

// A status missing here still gets a phrase, so a script may use any number and the status line
// stays well formed.
std::string ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

std::string ErrorType(int status) {
  switch (status) {
    case 400: return "mapper_parsing_exception";
    case 429: return "es_rejected_execution_exception";
    case 503: return "unavailable_shards_exception";
    default: return "scripted_exception";
  }
}

// For 429 this gives {"type":"es_rejected_execution_exception","reason":"scripted status 429"}.
// BulkEndpoint::Answer relies on the object starting with a single brace that it can cut off.
std::string ErrorObject(int status) {
  std::string type = ErrorType(status);
  std::string reason = "scripted status " + std::to_string(status);
  return "{\"type\":\"" + type + "\",\"reason\":\"" + reason + "\"}";
}

// Both strings go in unescaped, so they must already be valid inside a JSON string.
std::string ErrorObject(const std::string& type, const std::string& reason) {
  return "{\"type\":\"" + type + "\",\"reason\":\"" + reason + "\"}";
}

// The value of `name` in the query of `target`, undecoded; empty when none.
std::string QueryValue(std::string_view target, std::string_view name) {
  size_t query = target.find('?');
  if (query == std::string_view::npos) return "";
  // Walks the pairs between '&' signs. For "/_bulk?refresh=true&pipeline=p1" the first pair is
  // "refresh=true", and the second yields "p1" when asked for "pipeline".
  for (size_t at = query + 1; at < target.size();) {
    size_t end = target.find('&', at);
    if (end == std::string_view::npos) end = target.size();
    std::string_view pair = target.substr(at, end - at);
    // The '=' is part of the comparison, so asking for "pipe" does not match "pipeline=p1".
    if (pair.starts_with(std::string(name) + "=")) return std::string(pair.substr(name.size() + 1));
    at = end + 1;
  }
  return "";
}

// `text` with its %XX escapes decoded.
std::string Unescaped(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after the '%'; one nearer the end is copied as it stands. "a%2Fb"
    // becomes "a/b": the two digits are skipped here and the '%' by the loop's own step. A '+' is
    // not turned into a space.
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The member `name`'s string value in a one-line JSON object; empty when none.
std::string Member(std::string_view line, std::string_view name) {
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) of
  // a literal plus a temporary.
  std::string key = "\"";
  // The key found is the name in quotes, a colon and the opening quote, as in "_id":", so the line
  // must have no space around the colon. The value runs to the next quote.
  key.append(name).append("\":\"");
  size_t at = line.find(key);
  if (at == std::string_view::npos) return "";
  at += key.size();
  return std::string(line.substr(at, line.find('"', at) - at));
}

// Content-Length is written even for an empty body, because on a connection that stays open it is
// how the client finds the end of the answer. Without a Connection header, HTTP/1.1 keeps the
// connection open.
std::string Response(int status, std::string_view body, bool close, const std::string& location = "") {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
  if (!location.empty()) out += "Location: " + location + "\r\n";
  out += "Content-Type: application/json; charset=UTF-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

// Counts line ends, so a last line without one is not counted.
size_t CountLines(std::string_view body) {
  return static_cast<size_t>(std::count(body.begin(), body.end(), '\n'));
}

std::string Lower(std::string s) {
  // The cast to unsigned char is needed: std::tolower is undefined for negative values, which a
  // plain char above 127 may have.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Parses the head of a request; false if it is malformed.
bool ParseHead(std::string_view head, BulkRequest* request) {
  // The head comes without its closing blank line. When there are no header fields, eol is npos:
  // the request line is then the whole head and the field loop does not run.
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  // The target lies between the first and last space. In "POST /_bulk HTTP/1.1" these are at 4 and
  // 11, giving the 6 characters "/_bulk". With fewer than two spaces the head is malformed, and
  // Serve drops the connection without an answer.
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  request->method = std::string(line.substr(0, sp1));
  request->target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view field = head.substr(start, eol == std::string_view::npos ? head.npos : eol - start);
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    // Names are lowered here so that lookups elsewhere can use lower case keys. A field sent twice
    // keeps its last value.
    request->headers[Lower(std::string(field.substr(0, colon)))] = Trim(field.substr(colon + 1));
  }
  return true;
}

// send may take just part of the data, so the rest is offered again until none is left.
// MSG_NOSIGNAL turns a write to a connection the client closed into an error; otherwise SIGPIPE
// would end the whole test process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The string value of `name` in a bulk action line as written (escapes
// kept), or empty when the line has none.
std::string_view RawMember(std::string_view action, std::string_view key) {
  // `key` is the full text up to the value, quotes and colon included. A quote right after a
  // backslash does not end the value, and the escapes are kept so that the result can be pasted
  // into another JSON string unchanged.
  size_t at = action.find(key);
  if (at == std::string_view::npos) return {};
  at += key.size();
  size_t end = action.find('"', at);
  while (end != std::string_view::npos && action[end - 1] == '\\') end = action.find('"', end + 1);
  return end == std::string_view::npos ? std::string_view{} : action.substr(at, end - at);
}

// An id of 20 characters, as a node makes for a document sent without one.
void AppendGeneratedId(uint64_t n, std::string* out) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  char id[20];
  for (char& c : id) {
    // Takes six bits per character, lowest first: 0 gives twenty 'A's, 1 gives 'B' and nineteen
    // 'A's, 64 gives "AB" and eighteen 'A's. Twenty characters hold 120 bits, more than the 64 of
    // `n`, so different numbers give different ids.
    c = kDigits[n & 63];
    n >>= 6;
  }
  out->append(id, sizeof(id));
}

void AppendNumber(uint64_t n, std::string* out) {
  // The largest 64-bit number has 20 digits, so to_chars cannot run out of room here. It writes no
  // terminator; the returned pointer marks the end.
  char digits[24];
  out->append(digits, std::to_chars(digits, digits + sizeof(digits), n).ptr);
}

// The answer item of a document the node took, for its action line: the
// operation, index and id it names (or a generated id), as a node writes
// it.
void AppendTakenItem(std::string_view action, uint64_t seq_no, uint64_t generated_id, std::string* out) {
  // The operation starts after the two characters {" and ends at the next quote: in {"create":{
  // that quote is at 8, so 6 characters are taken.
  std::string_view op = action.size() > 2 ? action.substr(2, action.find('"', 2) - 2) : "index";
  std::string_view index = RawMember(action, "\"_index\":\"");
  std::string_view id = RawMember(action, "\"_id\":\"");
  out->append("{\"").append(op).append("\":{\"_index\":\"").append(index.empty() ? "logs" : index);
  out->append("\",\"_id\":\"");
  if (id.empty()) {
    AppendGeneratedId(generated_id, out);
  } else {
    out->append(id);
  }
  out->append("\",\"_version\":1,\"result\":\"created\",\"_shards\":{\"total\":2,\"successful\":1,"
              "\"failed\":0},\"_seq_no\":");
  AppendNumber(seq_no, out);
  out->append(",\"_primary_term\":1,\"status\":201}}");
}

}  // namespace

// Held by pointer in conns_, so its address stays the same while the vector grows and the
// connection's thread can keep using it.
struct BulkEndpoint::Connection {
  // Closed by Serve when its loop ends; other code must not close it.
  int fd = -1;
  int number = 0;
  // Set by CloseConnections and polled by Serve and HoldAnswer, so neither an idle connection nor
  // a held answer delays the join for long.
  std::atomic<bool> stop{false};
  std::thread thread;
};

BulkEndpoint::BulkEndpoint(BulkEndpointOptions options) : options_(std::move(options)) {
  port_ = options_.port;
  // On failure error_ is set and no thread is started; Stop copes with that by testing joinable
  // first.
  if (!Listen(&error_)) return;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

BulkEndpoint::~BulkEndpoint() { Stop(); }

std::string BulkEndpoint::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + options_.path;
}

// Takes mu_ itself at the end, so callers must not hold it. The descriptor is published in
// listen_fd_ after bind and listen have both succeeded.
bool BulkEndpoint::Listen(std::string* error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0) {
    *error = std::string("bind/listen: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (port_ == 0) {  // only while constructing; the port stays when opened again
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Keeps the port the system chose, so that url() can name it and a later Accept opens the same
    // one.
    port_ = ntohs(addr.sin_port);
  }
  base::MutexLock lock(&mu_);
  listen_fd_ = fd;
  return true;
}

void BulkEndpoint::AcceptLoop() {
  for (;;) {
    int fd;
    bool open_again = false;
    {
      base::MutexLock lock(&mu_);
      if (stopping_) return;
      // Closing happens on this thread, so the port cannot be closed while the poll below is using
      // it. The signal wakes Refuse.
      if (!want_listen_ && listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        cv_.SignalAll();
      }
      // After a failed attempt listen_error_ stops further ones until Accept clears it; otherwise
      // this loop would retry without a pause.
      open_again = want_listen_ && listen_fd_ < 0 && !listen_error_;
      fd = listen_fd_;
    }
    if (open_again) {
      std::string ignored;
      if (!Listen(&ignored)) {
        base::MutexLock lock(&mu_);
        listen_error_ = true;
      }
      // Wakes Accept on success and on failure; it tells the two apart by listen_fd_.
      cv_.SignalAll();
      continue;
    }
    // The port is closed on request or could not be opened: sleep, then look again.
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMillis));
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollMillis) <= 0) continue;
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // The lock is held from counting the connection until it is in conns_, so CloseConnections
    // finds it complete, with a thread to join, or not at all.
    base::MutexLock lock(&mu_);
    auto conn = std::make_unique<Connection>();
    conn->fd = client;
    conn->number = ++connections_;
    Connection* raw = conn.get();
    conn->thread = std::thread([this, raw] { Serve(raw); });
    conns_.push_back(std::move(conn));
  }
}

// Runs on the connection's own thread and alternates between two states: without `request` it
// looks for a complete head, with it it waits for the body. Bytes past the current request stay in
// `buffer`, so requests sent back to back are answered in order.
void BulkEndpoint::Serve(Connection* conn) {
  std::string buffer;
  std::vector<char> chunk(256 * 1024);
  std::optional<BulkRequest> request;  // head read, body still coming
  size_t body_start = 0;
  size_t body_len = 0;
  bool close = false;
  while (!conn->stop && !close) {
    if (!request) {
      size_t head_end = buffer.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        request.emplace();
        if (!ParseHead(std::string_view(buffer).substr(0, head_end), &*request)) break;
        auto it = request->headers.find("content-length");
        // Without a Content-Length the request is taken to have no body.
        body_len = it == request->headers.end() ? 0 : std::strtoul(it->second.c_str(), nullptr, 10);
        body_start = head_end + 4;
        if (RefusesUnread(body_len)) {
          // Reset, not closed: the client, still sending, sees a failed
          // send and no answer.
          linger reset{1, 0};
          ::setsockopt(conn->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
          break;
        }
        // A client that asks first (libcurl does for bodies past 1 MiB)
        // is told to go on, as a node tells it, instead of waiting a second.
        auto expect = request->headers.find("expect");
        // The interim answer is sent just when part of the body is still missing; a client that
        // has already sent it all needs none. SendAll comes last in the condition, so it runs
        // after the other tests pass, and its failure ends the connection.
        if (expect != request->headers.end() && Lower(expect->second) == "100-continue" &&
            buffer.size() < body_start + body_len && !SendAll(conn->fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
          break;
        }
      }
    }
    // With the blank line found at 96, the body starts at 100; for a Content-Length of 50 the
    // request is complete once the buffer holds 150 bytes.
    if (request && buffer.size() >= body_start + body_len) {
      request->body = buffer.substr(body_start, body_len);
      request->wire_bytes = body_len;
      buffer.erase(0, body_start + body_len);
      request->connection = conn->number;
      // Taken before HoldAnswer, so the "took" of the answer includes the hold.
      request->received = std::chrono::steady_clock::now();
      auto encoding = request->headers.find("content-encoding");
      if (encoding != request->headers.end() && Lower(encoding->second) == "gzip") {
        std::string plain;
        // A body that cannot be decompressed is kept as it was sent.
        if (orvenna::elasticsearch::GzipDecompress(request->body, &plain, size_t{1} << 30)) {
          request->body = std::move(plain);
        }
      }
      HoldAnswer(*request, conn);
      auto conn_header = request->headers.find("connection");
      close = conn_header != request->headers.end() && Lower(conn_header->second) == "close";
      bool answered = SendAll(conn->fd, Answer(*request, &close));
      request.reset();
      if (!answered) break;
      // Goes back without polling, since the next request may already be in the buffer and no new
      // bytes would come to wake the poll.
      continue;
    }
    pollfd p{conn->fd, POLLIN, 0};
    int ready = ::poll(&p, 1, kPollMillis);
    // Nothing arrived in this interval; go round to test the stop flag.
    if (ready == 0) continue;
    ssize_t n = ready > 0 ? ::recv(conn->fd, chunk.data(), chunk.size(), 0) : -1;
    // Zero means the client closed its side, a negative value that poll or recv failed.
    if (n <= 0) break;
    buffer.append(chunk.data(), static_cast<size_t>(n));
  }
  ::shutdown(conn->fd, SHUT_RDWR);
  ::close(conn->fd);
}

std::string BulkEndpoint::Answer(const BulkRequest& request, bool* close) {
  std::string path = request.target.substr(0, request.target.find('?'));
  // With the path "/es" both "/es" and "/es/" match; with an empty path "/" does.
  bool is_head = request.method == "HEAD" &&
                 (path == options_.path || path == options_.path + "/" || (options_.path.empty() && path == "/"));
  bool is_bulk = request.method == "POST" && path == options_.path + "/_bulk";
  const std::string pipeline_path = options_.path + "/_ingest/pipeline/";
  bool is_pipeline = request.method == "GET" && path.starts_with(pipeline_path);
  int status = 404;
  std::optional<std::string> scripted_body;
  std::string redirect;
  bool authorized = true;
  bool pipeline_known = true;
  {
    base::MutexLock lock(&mu_);
    // Counted here, after any hold, so WaitForRequests returns later than WaitForBulkRequests for
    // a held bulk request.
    ++request_count_;
    if (!options_.count_only) requests_.push_back(request);
    if (is_bulk) {
      bulk_bytes_ += request.body.size();
      bulk_wire_bytes_ += request.wire_bytes;
    }
    // The result is used after the lock is released. A request that ends in 401 is still recorded
    // and still uses up its scripted status or body.
    if (!authorization_.empty()) {
      auto given = request.headers.find("authorization");
      authorized = given != request.headers.end() && given->second == authorization_;
    }
    if (is_pipeline && pipelines_) {
      pipeline_known = pipelines_->count(Unescaped(path.substr(pipeline_path.size()))) > 0;
    }
    if (is_head) {
      status = 200;
      if (!head_statuses_.empty()) {
        status = head_statuses_.front();
        head_statuses_.pop_front();
      }
    } else if (is_bulk) {
      status = 200;
      // The size limit goes before the script, so a request refused for its size leaves the
      // scripted statuses for later ones. The size is that of the decompressed body.
      if (refuse_larger_than_ > 0 && request.body.size() > refuse_larger_than_) {
        status = 413;
      } else if (!bulk_statuses_.empty()) {
        status = bulk_statuses_.front();
        bulk_statuses_.pop_front();
      }
      if (!bulk_bodies_.empty()) {
        scripted_body = std::move(bulk_bodies_.front());
        bulk_bodies_.pop_front();
      }
      redirect = redirect_;
    }
  }
  cv_.SignalAll();
  if (!authorized) {
    return Response(401,
                    "{\"error\":{\"type\":\"security_exception\",\"reason\":\"missing authentication "
                    "credentials for REST request\"},\"status\":401}",
                    *close);
  }
  if (is_head) return Response(status, "", *close);
  if (is_pipeline) {
    const std::string name = Unescaped(path.substr(pipeline_path.size()));
    return pipeline_known ? Response(200, "{\"" + name + "\":{\"processors\":[]}}", *close) : Response(404, "{}", *close);
  }
  if (!is_bulk) return Response(404, "", *close);
  // The order of these returns is the precedence: a redirect wins over a scripted body, and a
  // scripted body over both the error object and the item answer.
  if (!redirect.empty()) return Response(301, "", *close, redirect);
  if (scripted_body) return Response(status, *scripted_body, *close);
  if (status < 200 || status > 299) {
    // substr(1) drops the opening brace of the second object so that its members follow root_cause
    // in the same one: {"error":{"root_cause":[{...}],"type":...,"reason":...},"status":503}.
    std::string body = "{\"error\":{\"root_cause\":[" + ErrorObject(status) + "]," +
                       ErrorObject(status).substr(1) + ",\"status\":" + std::to_string(status) + "}";
    return Response(status, body, *close);
  }
  return Response(status, BulkAnswer(request), *close);
}

std::string BulkEndpoint::BulkAnswer(const BulkRequest& request) {
  // Relies on each action line being followed by its document line: four line ends make two
  // documents.
  size_t documents = CountLines(request.body) / 2;
  std::map<size_t, int> item_statuses;
  std::function<void(std::string_view, size_t)> observer;
  std::string needle;
  int needle_status = 0;
  std::string data_streams;
  std::set<std::string> stored_ids;
  bool pipeline_missing = false;
  const std::string pipeline = Unescaped(QueryValue(request.target, "pipeline"));
  {
    base::MutexLock lock(&mu_);
    // Swapping empties the script, so it serves a single bulk answer. Requests answered earlier in
    // Answer, with a 503 for instance, do not get here and leave it in place.
    item_statuses.swap(item_statuses_);
    observer = observer_;
    needle = failing_needle_;
    needle_status = failing_status_;
    data_streams = data_streams_;
    // The ids are copied only when the data stream rules need them, as the set may be large.
    if (!data_streams.empty()) stored_ids = ids_;
    pipeline_missing = !pipeline.empty() && pipelines_ && pipelines_->count(pipeline) == 0;
  }
  // Errors of Elasticsearch 8's own, by item.
  std::map<size_t, std::string> errors;
  // Overwrites a status scripted for the same item and stores the error text that the answer loop
  // prefers over the generic one.
  auto refuse = [&](size_t k, int status, const std::string& type, const std::string& reason) {
    item_statuses[k] = status;
    errors[k] = ErrorObject(type, reason);
  };
  size_t accepted = 0;
  std::string items;
  // Each item's action line, read in one pass: the ids are noted from them.
  std::vector<std::string_view> actions;
  if (!options_.count_only) {
    std::string_view body = request.body;
    for (size_t at = 0, line = 0; at < body.size(); ++line) {
      size_t end = body.find('\n', at);
      if (end == std::string_view::npos) end = body.size();
      std::string_view text = body.substr(at, end - at);
      const size_t k = line / 2;
      if (line % 2 == 0) {
        actions.push_back(text);
      } else if (pipeline_missing) {
        refuse(k, 400, "illegal_argument_exception", "pipeline with id [" + pipeline + "] does not exist");
      } else if (!data_streams.empty() && Member(actions.back(), "_index").starts_with(data_streams)) {
        // Matches the start of the line exactly, so the action must be written without spaces
        // there.
        const bool create = actions.back().starts_with("{\"create\"");
        const std::string id = Member(actions.back(), "_id");
        if (!create) {
          refuse(k, 400, "illegal_argument_exception",
                 "only write ops with an op_type of create are allowed in data streams");
        } else if (text.find("\"@timestamp\":") == std::string_view::npos) {
          refuse(k, 400, "document_parsing_exception",
                 "[1:17] failed to parse: data stream timestamp field [@timestamp] is missing");
        } else if (!id.empty() && stored_ids.count(id) > 0) {
          refuse(k, 409, "version_conflict_engine_exception",
                 "[" + id + "]: version conflict, document already exists (current version [1])");
        }
      } else if (!needle.empty() && text.find(needle) != std::string_view::npos) {
        item_statuses[k] = needle_status;
      }
      at = end + 1;
    }
  }
  // Scripted item statuses bring a counting endpoint into this branch too, since the other one
  // takes every document.
  if (!options_.count_only || !item_statuses.empty()) {
    items.reserve(documents * 160);
    for (size_t k = 0; k < documents; ++k) {
      auto it = item_statuses.find(k);
      int item_status = it == item_statuses.end() ? 201 : it->second;
      if (k > 0) items += ',';
      // The answer names items by position, the first as "1", and gives "logs" as the index
      // whatever the action said. Clients have to match items by their order.
      std::string id = std::to_string(k + 1);
      if (item_status >= 200 && item_status <= 299) {
        ++accepted;
        // Ids are noted for accepted items alone, so a refused create can be sent again without
        // meeting a version conflict. NoteId takes mu_, which must not be held here.
        if (!options_.count_only && k < actions.size()) NoteId(actions[k]);
        items += "{\"index\":{\"_index\":\"logs\",\"_id\":\"" + id +
                 "\",\"_version\":1,\"result\":\"created\",\"_shards\":{\"total\":2,\"successful\":1,"
                 "\"failed\":0},\"_seq_no\":" + std::to_string(k) +
                 ",\"_primary_term\":1,\"status\":" + std::to_string(item_status) + "}}";
      } else {
        auto error = errors.find(k);
        items += "{\"index\":{\"_index\":\"logs\",\"_id\":\"" + id + "\",\"status\":" +
                 std::to_string(item_status) + ",\"error\":" +
                 (error == errors.end() ? ErrorObject(item_status) : error->second) + "}}";
      }
    }
  } else {
    // Counting only: every document is taken, and the answer names each
    // as a node does, so that a client pays for reading it as it would.
    items.reserve(documents * 200);
    std::string_view body = request.body;
    for (size_t at = 0, line = 0; at < body.size(); ++line) {
      size_t end = body.find('\n', at);
      if (end == std::string_view::npos) end = body.size();
      if (line % 2 == 0 && line / 2 < documents) {
        if (line > 0) items.push_back(',');
        AppendTakenItem(body.substr(at, end - at), line / 2, generated_ids_.fetch_add(1), &items);
      }
      at = end + 1;
    }
    accepted = documents;
  }
  {
    base::MutexLock lock(&mu_);
    // Added before the answer is sent, so WaitForDocuments can return before the client has read
    // its answer.
    documents_ += accepted;
  }
  cv_.SignalAll();
  // Called without the lock, so the observer may use the counters and scripts of the endpoint. It
  // must not call Stop or Refuse, which would join the thread it runs on. Two connections may call
  // it at the same time, and `documents` includes refused items.
  if (observer) observer(request.body, documents);
  const bool refused = accepted != documents;
  // Milliseconds since the body came, as a node counts its own.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                          request.received);
  std::string answer = "{\"took\":";
  AppendNumber(static_cast<uint64_t>(std::max<int64_t>(took.count(), 0)), &answer);
  answer.append(",\"errors\":").append(refused ? "true" : "false").append(",\"items\":[");
  answer.reserve(answer.size() + items.size() + 2);
  answer.append(items).append("]}");
  return answer;
}

// Judges by the Content-Length, the size on the wire, whereas the 413 in Answer goes by the
// decompressed size. A gzip body can pass here and still be refused there.
bool BulkEndpoint::RefusesUnread(size_t body_bytes) {
  base::MutexLock lock(&mu_);
  return refuse_before_reading_ && refuse_larger_than_ > 0 && body_bytes > refuse_larger_than_;
}

void BulkEndpoint::HoldAnswer(const BulkRequest& request, Connection* conn) {
  if (request.method != "POST" || !request.target.ends_with("/_bulk")) return;
  std::chrono::milliseconds hold;
  {
    base::MutexLock lock(&mu_);
    hold = hold_;
    ++bulk_count_;  // counted when it came, before any hold
  }
  cv_.SignalAll();
  auto until = std::chrono::steady_clock::now() + hold;
  // Sleeps in short steps rather than once, so that closing the connections cuts a long hold
  // short. The delay was read once above; changing it does not affect a request already held.
  while (!conn->stop && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMillis));
  }
}

void BulkEndpoint::NoteId(std::string_view action) {
  size_t id = action.find("\"_id\":\"");
  if (id == std::string_view::npos) return;
  // Skips the 7 characters of the key, up to the first one of the id.
  id += 7;
  base::MutexLock lock(&mu_);
  // Being a set, it counts an id sent twice once. Waiters are woken by the signal in BulkAnswer,
  // after all ids of the request are in.
  ids_.emplace(action.substr(id, action.find('"', id) - id));
}

void BulkEndpoint::HoldAnswers(std::chrono::milliseconds delay) {
  base::MutexLock lock(&mu_);
  hold_ = delay;
}

void BulkEndpoint::RefuseLargerThan(size_t bytes, bool before_reading) {
  base::MutexLock lock(&mu_);
  refuse_larger_than_ = bytes;
  refuse_before_reading_ = before_reading;
}

size_t BulkEndpoint::DistinctIds() const {
  base::MutexLock lock(&mu_);
  return ids_.size();
}

bool BulkEndpoint::WaitForDistinctIds(size_t n, std::chrono::milliseconds timeout) const {
  // The count runs from the start of the endpoint, not from this call, so the wait ends at once if
  // enough ids are already there. The other waits work the same way.
  base::MutexLock lock(&mu_);
  return cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return ids_.size() >= n; });
}

bool BulkEndpoint::WaitForBulkRequests(size_t n, std::chrono::milliseconds timeout) const {
  base::MutexLock lock(&mu_);
  return cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return bulk_count_ >= n; });
}

void BulkEndpoint::ScriptHeadStatuses(std::vector<int> statuses) {
  base::MutexLock lock(&mu_);
  // Replaces what is left of an earlier script instead of adding to it.
  head_statuses_.assign(statuses.begin(), statuses.end());
}

void BulkEndpoint::ScriptBulkStatuses(std::vector<int> statuses) {
  base::MutexLock lock(&mu_);
  bulk_statuses_.assign(statuses.begin(), statuses.end());
}

void BulkEndpoint::ScriptBulkBodies(std::vector<std::string> bodies) {
  base::MutexLock lock(&mu_);
  bulk_bodies_.assign(std::make_move_iterator(bodies.begin()), std::make_move_iterator(bodies.end()));
}

void BulkEndpoint::FailItemsContaining(std::string needle, int status) {
  base::MutexLock lock(&mu_);
  failing_needle_ = std::move(needle);
  failing_status_ = status;
}

void BulkEndpoint::RequireAuthorization(std::string value) {
  base::MutexLock lock(&mu_);
  authorization_ = std::move(value);
}

void BulkEndpoint::SetPipelines(std::set<std::string> names) {
  base::MutexLock lock(&mu_);
  // An empty set differs from none set: after it every named pipeline is missing.
  pipelines_ = std::move(names);
}

void BulkEndpoint::DataStreams(std::string prefix) {
  base::MutexLock lock(&mu_);
  data_streams_ = std::move(prefix);
}

void BulkEndpoint::RedirectTo(std::string location) {
  base::MutexLock lock(&mu_);
  redirect_ = std::move(location);
}

void BulkEndpoint::ScriptItemStatuses(std::map<size_t, int> item_statuses) {
  base::MutexLock lock(&mu_);
  // Positions past the end of the next answered batch have no effect and are dropped with the
  // rest.
  item_statuses_ = std::move(item_statuses);
}

void BulkEndpoint::SetBulkObserver(std::function<void(std::string_view, size_t)> fn) {
  base::MutexLock lock(&mu_);
  observer_ = std::move(fn);
}

void BulkEndpoint::CloseConnections() {
  std::vector<std::unique_ptr<Connection>> conns;
  {
    base::MutexLock lock(&mu_);
    // Taken out under the lock but joined without it: the connection threads need mu_ to finish
    // their answers, and joining while holding it would deadlock.
    conns.swap(conns_);
  }
  // All are told to stop before the first join, so their waits overlap instead of adding up.
  for (auto& conn : conns) conn->stop = true;
  for (auto& conn : conns) conn->thread.join();
}

void BulkEndpoint::Refuse() {
  {
    base::MutexLock lock(&mu_);
    want_listen_ = false;
    // Connections are closed after this wait. The accepting thread stores a connection before it
    // comes round to close the port, so none can slip in behind CloseConnections.
    cv_.Wait(mu_, [this]() REQUIRES(mu_) { return listen_fd_ < 0 || stopping_; });
  }
  CloseConnections();
}

bool BulkEndpoint::Accept() {
  base::MutexLock lock(&mu_);
  want_listen_ = true;
  // Cleared so that the accepting thread tries again after an earlier failure.
  listen_error_ = false;
  cv_.Wait(mu_, [this]() REQUIRES(mu_) { return listen_fd_ >= 0 || listen_error_ || stopping_; });
  return listen_fd_ >= 0;
}

std::vector<BulkRequest> BulkEndpoint::Requests() const {
  base::MutexLock lock(&mu_);
  // Returns a copy, since connection threads may add requests while the caller reads. It is empty
  // with count_only.
  return requests_;
}

std::vector<BulkRequest> BulkEndpoint::BulkRequests() const {
  base::MutexLock lock(&mu_);
  std::vector<BulkRequest> out;
  for (const BulkRequest& r : requests_) {
    if (r.method == "POST" && r.target.substr(0, r.target.find('?')).ends_with("/_bulk")) out.push_back(r);
  }
  return out;
}

size_t BulkEndpoint::DocumentCount() const {
  base::MutexLock lock(&mu_);
  return documents_;
}

size_t BulkEndpoint::BulkBytes() const {
  base::MutexLock lock(&mu_);
  return bulk_bytes_;
}

size_t BulkEndpoint::BulkWireBytes() const {
  base::MutexLock lock(&mu_);
  return bulk_wire_bytes_;
}

int BulkEndpoint::Connections() const {
  base::MutexLock lock(&mu_);
  // Connections accepted since the start, including those closed by now.
  return connections_;
}

bool BulkEndpoint::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  base::MutexLock lock(&mu_);
  return cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return request_count_ >= n; });
}

bool BulkEndpoint::WaitForDocuments(size_t n, std::chrono::milliseconds timeout) const {
  base::MutexLock lock(&mu_);
  return cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return documents_ >= n; });
}

void BulkEndpoint::Stop() {
  {
    base::MutexLock lock(&mu_);
    // A second call, such as the destructor's after an explicit Stop, does nothing.
    if (stopping_) return;
    stopping_ = true;
  }
  // Joined before the port is closed and the connections are taken, because until it ends this
  // thread may still poll the port or add a connection.
  if (accept_thread_.joinable()) accept_thread_.join();
  int fd;
  {
    base::MutexLock lock(&mu_);
    fd = listen_fd_;
    listen_fd_ = -1;
  }
  if (fd >= 0) ::close(fd);
  CloseConnections();
}

}  // namespace orvenna::test
