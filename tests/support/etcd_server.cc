#include "support/etcd_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace orvenna::test {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(20);

std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t n = (uint32_t{static_cast<unsigned char>(data[i])} << 16) |
                 (uint32_t{static_cast<unsigned char>(data[i + 1])} << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(n >> shift) & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t n = uint32_t{static_cast<unsigned char>(data[i])} << 16;
    if (rest == 2) n |= uint32_t{static_cast<unsigned char>(data[i + 1])} << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string RangeEnd(std::string_view prefix) {
  std::string end(prefix);
  end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

// One HTTP/1.1 exchange on a fresh connection to host:port, closed by the
// server.
bool HttpExchange(const std::string& host, int port, const std::string& request, std::string* response) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1 &&
            connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  for (size_t sent = 0; ok && sent < request.size();) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    ok = n > 0;
    if (ok) sent += static_cast<size_t>(n);
  }
  response->clear();
  char buffer[4096];
  while (ok) {
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0) ok = false;
    if (n <= 0) break;
    response->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return ok && response->rfind("HTTP/1.1 200", 0) == 0;
}

}  // namespace

std::unique_ptr<EtcdServer> EtcdServer::Start(const EtcdServerOptions& options, std::string* error) {
  auto fail = [&](std::string text) -> std::unique_ptr<EtcdServer> {
    if (error != nullptr) *error = std::move(text);
    return nullptr;
  };
  std::unique_ptr<EtcdServer> server(new EtcdServer());
  server->dir_ = MakeTempDir("orvenna-etcd-");
  if (server->dir_.empty()) return fail("cannot create a data dir");
  server->client_host_ = options.client_host;
  server->client_port_ = FreeLoopbackPort();
  int peer_port = FreeLoopbackPort();
  if (server->client_port_ == 0 || peer_port == 0) return fail("no free loopback port");

  std::string client_url = "http://" + server->client_host_ + ":" + std::to_string(server->client_port_);
  std::string peer_url = "http://127.0.0.1:" + std::to_string(peer_port);
  std::string listen_client = client_url;
  if (options.unix_socket) {
    // etcd takes a unix URL's host:port as the socket's name in its working
    // directory, the data dir here.
    std::string name = "localhost:" + std::to_string(FreeLoopbackPort());
    server->socket_path_ = server->dir_ + "/" + name;
    listen_client += ",unix://" + name;
  }
  ProcessOptions& process = server->launch_;
  process.argv = {"/usr/bin/etcd",
                  "--name=orvenna-test",
                  "--data-dir=" + server->dir_ + "/data",
                  "--listen-client-urls=" + listen_client,
                  "--advertise-client-urls=" + client_url,
                  "--listen-peer-urls=" + peer_url,
                  "--initial-advertise-peer-urls=" + peer_url,
                  "--initial-cluster=orvenna-test=" + peer_url,
                  "--logger=zap",
                  "--log-outputs=stderr",
                  "--log-level=error"};
  if (options.keepalive_min_time.count() > 0) {
    process.argv.push_back("--grpc-keepalive-min-time=" + std::to_string(options.keepalive_min_time.count()) + "ms");
  }
  process.cwd = server->dir_;
  std::string launch_error;
  if (!server->Launch(&launch_error)) return fail(launch_error);
  return server;
}

bool EtcdServer::Launch(std::string* error) {
  auto fail = [&](std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
  };
  std::string spawn_error;
  process_ = Process::Spawn(launch_, &spawn_error);
  if (process_ == nullptr) return fail("cannot start etcd: " + spawn_error);
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (!Healthy()) {
    if (process_->WaitFor(std::chrono::milliseconds(50)).has_value() ||
        std::chrono::steady_clock::now() >= deadline) {
      return fail("etcd did not become healthy: " + process_->Stderr());
    }
  }
  return true;
}

bool EtcdServer::Restart(std::string* error) {
  Stop();
  return Launch(error);
}

EtcdServer::~EtcdServer() {
  Stop();
  if (!dir_.empty()) RemoveTree(dir_);
}

void EtcdServer::Stop() {
  if (process_ == nullptr) return;
  process_->Signal(SIGKILL);
  process_->WaitFor(std::chrono::seconds(10));
  process_.reset();
}

std::string EtcdServer::Endpoint() const { return client_host_ + ":" + std::to_string(client_port_); }

std::string EtcdServer::UnixEndpoint() const {
  return socket_path_.empty() ? std::string() : "unix://" + socket_path_;
}

bool EtcdServer::Healthy() {
  std::string response;
  std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  return HttpExchange(client_host_, client_port_, request, &response) &&
         response.find("\"health\":\"true\"") != std::string::npos;
}

bool EtcdServer::Post(const std::string& path, const std::string& body, std::string* response) {
  std::string request = "POST " + path +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        "Connection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  return HttpExchange(client_host_, client_port_, request, response);
}

bool EtcdServer::Put(std::string_view key, std::string_view value) {
  std::string response;
  return Post("/v3/kv/put", "{\"key\":\"" + Base64(key) + "\",\"value\":\"" + Base64(value) + "\"}",
              &response);
}

bool EtcdServer::PutAll(const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [key, value] : pairs) {
    if (!Put(key, value)) return false;
  }
  return true;
}

bool EtcdServer::Delete(std::string_view key) {
  std::string response;
  return Post("/v3/kv/deleterange", "{\"key\":\"" + Base64(key) + "\"}", &response);
}

bool EtcdServer::ClearPrefix(std::string_view prefix) {
  std::string response;
  return Post("/v3/kv/deleterange",
              "{\"key\":\"" + Base64(prefix) + "\",\"range_end\":\"" + Base64(RangeEnd(prefix)) + "\"}",
              &response);
}

bool EtcdServer::Compact(int64_t revision) {
  std::string response;
  return Post("/v3/kv/compaction", "{\"revision\":" + std::to_string(revision) + "}", &response);
}

}  // namespace orvenna::test
