/*
 * Runs HTTP requests through libcurl's blocking easy interface and turns each outcome into an
 * HttpAnswer. The public functions differ only in what they pass on: they all end in Perform,
 * which makes a handle, sets its options, performs the transfer and copies the results out.
 * Failures are reported in `error` with `status` left at 0; an HTTP status such as 404 is an
 * ordinary answer.
 */
#include "support/http_get.h"

#include <memory>
#include <string_view>

#include <curl/curl.h>

namespace orvenna::test {
namespace {

// Before any thread makes a handle.
const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl may call this several times for one answer, so it appends. Returning a number other than
// size * count would make libcurl abort the transfer with a write error.
size_t AppendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One request; `body` null: none is sent; `peer` null: nothing added.
HttpAnswer Perform(const std::string& url, const char* method, const std::string* body,
                   const std::string& content_type, std::chrono::milliseconds limit, const HttpPeer* peer = nullptr) {
  HttpAnswer answer;
  if (!curl_ready) {
    answer.error = "curl_global_init failed";
    return answer;
  }
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  if (std::string_view(method) == "HEAD") {
    // libcurl waits for no body only when told it is a HEAD request.
    curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method);
  }
  std::vector<std::string> lines;
  if (body != nullptr) {
    lines.push_back("Content-Type: " + content_type);
    // CURLOPT_POSTFIELDS keeps the pointer without copying, so `*body` must stay unchanged until
    // the transfer ends. The explicit size lets a body contain zero bytes.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  if (peer != nullptr) {
    lines.insert(lines.end(), peer->headers.begin(), peer->headers.end());
    if (!peer->ca_file.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, peer->ca_file.c_str());
    if (!peer->cert_file.empty()) curl_easy_setopt(curl.get(), CURLOPT_SSLCERT, peer->cert_file.c_str());
    if (!peer->key_file.empty()) curl_easy_setopt(curl.get(), CURLOPT_SSLKEY, peer->key_file.c_str());
  }
  for (const std::string& line : lines) {
    curl_slist* more = curl_slist_append(headers.get(), line.c_str());
    if (more == nullptr) {
      answer.error = "curl_slist_append failed";
      return answer;
    }
    // Appending to a non-empty list returns the same head. Without the release, reset would free
    // the list it is about to hold. When the append fails, `headers` still owns the old list and
    // frees it.
    headers.release();
    headers.reset(more);
  }
  if (headers) curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
  // This bounds the whole transfer, connecting included; libcurl takes 0 as no time-out at all.
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  // Keeps libcurl from using signals for time-outs, which would not suit calls from several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    answer.error = curl_easy_strerror(rc);
    return answer;
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  // The string belongs to the handle and is null when the answer had no Content-Type, so it is
  // copied before the handle goes.
  const char* type = nullptr;
  curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &type);
  if (type != nullptr) answer.content_type = type;
  return answer;
}

}  // namespace

HttpAnswer HttpRequest(const std::string& url, const char* method) {
  return Perform(url, method, nullptr, "", std::chrono::seconds(10));
}

HttpAnswer HttpSend(const std::string& url, const char* method, const std::string& body,
                    const std::string& content_type, std::chrono::milliseconds limit) {
  return Perform(url, method, &body, content_type, limit);
}

HttpAnswer HttpSend(const std::string& url, const char* method, const std::string& body, const HttpPeer& peer,
                    const std::string& content_type, std::chrono::milliseconds limit) {
  return Perform(url, method, &body, content_type, limit, &peer);
}

HttpAnswer HttpGet(int port, const std::string& path) {
  return HttpRequest("http://127.0.0.1:" + std::to_string(port) + path);
}

}  // namespace orvenna::test
