// HttpRequest: one bounded HTTP request with libcurl, for tests that read
// what a listener of the service serves (/metrics, /health) or that ask a
// real peer (the OpenSearch node, etcd's gateway), also a secured one over
// TLS with a client certificate. Any thread may call it; each call has a
// handle of its own.
#ifndef ORVENNA_TESTS_SUPPORT_HTTP_GET_H_
#define ORVENNA_TESTS_SUPPORT_HTTP_GET_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace orvenna::test {

struct HttpAnswer {
  long status = 0;  // 0: no answer (see error)
  std::string content_type;
  std::string body;
  std::string error;
};

// `method` on `url` (a HEAD reads no body), bounded by 10 s, never through a
// proxy.
HttpAnswer HttpRequest(const std::string& url, const char* method = "GET");

// `method` on `url` with `body` (sent with `content_type`), bounded by
// `limit`, never through a proxy.
HttpAnswer HttpSend(const std::string& url, const char* method, const std::string& body,
                    const std::string& content_type = "application/json",
                    std::chrono::milliseconds limit = std::chrono::seconds(10));

// What a request to a secured peer adds: the authority that signed the
// peer's certificate (else the system's), a client certificate and its key
// (PEM, not encrypted), and headers ("Authorization: <token>").
struct HttpPeer {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  std::vector<std::string> headers;
};

// HttpSend toward a secured peer.
HttpAnswer HttpSend(const std::string& url, const char* method, const std::string& body, const HttpPeer& peer,
                    const std::string& content_type = "application/json",
                    std::chrono::milliseconds limit = std::chrono::seconds(10));

// GET http://127.0.0.1:<port><path>.
HttpAnswer HttpGet(int port, const std::string& path);

}  // namespace orvenna::test

#endif  // ORVENNA_TESTS_SUPPORT_HTTP_GET_H_
