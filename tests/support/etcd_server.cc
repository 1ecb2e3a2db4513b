/*
 * Runs an etcd process for each fixture object and writes keys to it through etcd's JSON gateway.
 * Start chooses ports, makes certificates if asked and builds the command line in launch_; Launch
 * then spawns it and polls until it is healthy, and only after that can MakeUsers create the
 * accounts. Restart reuses launch_ and the data dir, so neither certificates nor users are made
 * again. Key writes go through PostAsRoot, which keeps root_token_ usable, then Post, then
 * HttpExchange, which opens a new connection for each request.
 */
#include "support/etcd_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

namespace orvenna::test {
namespace {

// Bounds each Launch, so it holds for Restart as well as for Start.
constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kOpensslTimeout = std::chrono::seconds(30);
constexpr char kReaderRole[] = "orvenna-reader";

// The authority, the server's certificate and the clients', in the current
// folder: keys first, each certificate signed for two days.
constexpr char kMakeCertificates[] = R"sh(set -e
umask 077
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"; }
authority() {
  key "$1"
  openssl req -x509 -new -key "$1.key" -days 2 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out "$1.pem"
}
signed() {
  key "$1"
  openssl req -new -key "$1.key" -subj "$3" -out "$1.csr"
  printf '%s\n' "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -days 2 \
    -set_serial "0x$(openssl rand -hex 8)" -extfile "$1.ext" -out "$1.pem"
  rm "$1.csr" "$1.ext"
}
client="basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=clientAuth"
authority ca "orvenna test authority"
authority other "an unrelated authority"
signed server ca /CN=localhost "basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost"
signed reader ca "/CN=$1" "$client"
signed stranger ca /CN=stranger "$client"
signed anonymous ca "/O=orvenna tests" "$client"
signed foreign other "/CN=$1" "$client"
)sh";

// 32 random hex digits; empty when /dev/urandom cannot be read.
std::string RandomPassword() {
  unsigned char bytes[16];
  std::ifstream random("/dev/urandom", std::ios::binary);
  // A short read counts as failure, so a password is never made from partly filled bytes.
  if (!random.read(reinterpret_cast<char*>(bytes), sizeof(bytes))) return {};
  std::string password;
  for (unsigned char byte : bytes) {
    // Two digits and the terminating NUL. The width in the format keeps leading zeros: byte 10
    // gives "0a". Hex digits also need no escaping in the JSON bodies that carry the password.
    char hex[3];
    std::snprintf(hex, sizeof(hex), "%02x", byte);
    password += hex;
  }
  return password;
}

// `content` in a new file of mode 0600.
bool WriteSecret(const std::string& path, const std::string& content) {
  // O_EXCL makes an existing file an error, and the mode is given at creation, so the secret is at
  // no time in a file with wider permissions.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  // close comes first in the condition so that the descriptor is released even when the write
  // failed or was short.
  return close(fd) == 0 && ok;
}

// The text of string member `name` in a flat JSON answer of etcd's gateway.
std::string Member(const std::string& json, const std::string& name) {
  // Matches only compact JSON, with no space around the colon.
  std::string opening = "\"" + name + "\":\"";
  size_t at = json.find(opening);
  if (at == std::string::npos) return {};
  at += opening.size();
  // The value runs to the next quote and escapes are not decoded: for {"token":"ab.7"} and name
  // "token" this gives ab.7.
  return json.substr(at, json.find('"', at) - at);
}

// Standard base64 with padding, the form in which etcd's JSON gateway takes keys and values.
std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    // Each byte goes through unsigned char first; a plain char of 0x80 or more could be negative
    // and would spread its sign over the other bits.
    uint32_t n = (uint32_t{static_cast<unsigned char>(data[i])} << 16) |
                 (uint32_t{static_cast<unsigned char>(data[i + 1])} << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(n >> shift) & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two bytes are left, placed at the top of the 24 bits. For "a" (97) the first six bits
    // are 24, Y, and the next six are 16, Q, which gives "YQ==".
    uint32_t n = uint32_t{static_cast<unsigned char>(data[i])} << 16;
    if (rest == 2) n |= uint32_t{static_cast<unsigned char>(data[i + 1])} << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The exclusive end of the range of keys that start with `prefix`, made by raising its last byte
// by one: "/vendrik/" gives "/vendrik0". The prefix must not be empty, and its last byte must be
// below 0xff, which would wrap to zero.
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
  // The limit applies to each blocking send or receive, not to the whole exchange.
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton takes only a dotted IPv4 address, so a host name fails here without being looked up.
  bool ok = inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1 &&
            connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  // send may take only part of the request, so the rest is offered again from where it stopped.
  for (size_t sent = 0; ok && sent < request.size();) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    ok = n > 0;
    if (ok) sent += static_cast<size_t>(n);
  }
  response->clear();
  char buffer[4096];
  // Reads to the end of the stream without looking at Content-Length. The request must therefore
  // ask for "Connection: close", or this would wait for the receive timeout and fail.
  while (ok) {
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0) ok = false;
    if (n <= 0) break;
    response->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  // Another status gives false but leaves the answer in `response`, where MakeUsers and PostAsRoot
  // look for the reason.
  return ok && response->rfind("HTTP/1.1 200", 0) == 0;
}

}  // namespace

std::unique_ptr<EtcdServer> EtcdServer::Start(const EtcdServerOptions& options, std::string* error) {
  // Returning through this also destroys `server`, whose destructor stops a started etcd and
  // removes the dir, so a failed Start leaves neither behind.
  auto fail = [&](std::string text) -> std::unique_ptr<EtcdServer> {
    if (error != nullptr) *error = std::move(text);
    return nullptr;
  };
  std::unique_ptr<EtcdServer> server(new EtcdServer());
  server->dir_ = MakeTempDir("orvenna-etcd-");
  if (server->dir_.empty()) return fail("cannot create a data dir");
  server->client_host_ = options.client_host;
  server->tls_ = options.tls;
  server->auth_ = options.auth;
  server->client_port_ = FreeLoopbackPort();
  // With TLS the gateway gets a plain HTTP port of its own, since HttpExchange speaks no TLS;
  // without it, the client port serves both.
  server->gateway_port_ = options.tls ? FreeLoopbackPort() : server->client_port_;
  int peer_port = FreeLoopbackPort();
  if (server->client_port_ == 0 || server->gateway_port_ == 0 || peer_port == 0) return fail("no free loopback port");
  std::string make_error;
  // Before the launch, because etcd loads the certificate files named on its command line.
  if (options.tls && !server->MakeCertificates(&make_error)) return fail(make_error);

  const std::string scheme = options.tls ? "https" : "http";
  std::string client_url = scheme + "://" + server->client_host_ + ":" + std::to_string(server->client_port_);
  std::string peer_url = "http://127.0.0.1:" + std::to_string(peer_port);
  std::string listen_client = client_url;
  if (options.tls) listen_client += ",http://127.0.0.1:" + std::to_string(server->gateway_port_);
  if (options.unix_socket) {
    // etcd takes a unix URL's host:port as the socket's name in its working
    // directory, the data dir here.
    std::string name = "localhost:" + std::to_string(FreeLoopbackPort());
    // The port in the name only makes a file name: "localhost:4001" becomes <dir>/localhost:4001.
    // Clients need this full path, while etcd gets the bare name.
    server->socket_path_ = server->dir_ + "/" + name;
    listen_client += std::string(options.tls ? ",unixs://" : ",unix://") + name;
  }
  // A reference to the member, so that the finished command line remains for Restart.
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
                  // etcd logs the tokens it drops at "info" (ExpiredTokens).
                  options.auth ? "--log-level=info" : "--log-level=error"};
  if (options.keepalive_min_time.count() > 0) {
    process.argv.push_back("--grpc-keepalive-min-time=" + std::to_string(options.keepalive_min_time.count()) + "ms");
  }
  if (options.tls) {
    const std::string tls = server->dir_ + "/tls/";
    process.argv.push_back("--cert-file=" + tls + "server.pem");
    process.argv.push_back("--key-file=" + tls + "server.key");
    // etcd asks for client certificates whenever it is given an authority
    // to check them with.
    if (options.client_cert_auth) {
      process.argv.push_back("--trusted-ca-file=" + tls + "ca.pem");
      process.argv.push_back("--client-cert-auth");
    }
  }
  if (options.snapshot_count > 0) process.argv.push_back("--snapshot-count=" + std::to_string(options.snapshot_count));
  if (options.token_ttl.count() > 0) {
    process.argv.push_back("--auth-token-ttl=" + std::to_string(options.token_ttl.count()));
  }
  // The relative socket name is resolved against this folder, so it must be the same dir that
  // socket_path_ begins with.
  process.cwd = server->dir_;
  std::string launch_error;
  if (!server->Launch(&launch_error)) return fail(launch_error);
  // Needs a running etcd, as users are made by requests to it. They are stored in the data dir,
  // which is why Restart has no such step.
  if (options.auth && !server->MakeUsers(&launch_error)) return fail(launch_error);
  return server;
}

bool EtcdServer::MakeCertificates(std::string* error) {
  const std::string tls = dir_ + "/tls";
  if (mkdir(tls.c_str(), 0700) != 0) {
    *error = "cannot create " + tls;
    return false;
  }
  std::string spawn_error;
  // With sh -c, the first word after the script is its $0 and the next its $1, so kEtcdReader
  // becomes the common name of the reader and foreign certificates. The script writes to its
  // current folder, hence the working directory.
  std::unique_ptr<Process> openssl =
      Process::Spawn({{"/bin/sh", "-c", kMakeCertificates, "make-certificates", kEtcdReader}, {}, tls}, &spawn_error);
  if (openssl == nullptr) {
    *error = "cannot run openssl: " + spawn_error;
    return false;
  }
  std::optional<ExitInfo> exit = openssl->WaitFor(kOpensslTimeout);
  // No exit info means the time ran out; a nonzero code means that a step failed, since the script
  // runs under set -e.
  if (!exit.has_value() || exit->code != 0) {
    *error = "openssl could not make the certificates: " + openssl->Stderr();
    return false;
  }
  auto file = [&](const char* name) { return tls + "/" + name; };
  // Filled by position, and every member is a string, so the compiler would not notice a wrong
  // order: it must follow the declaration of EtcdTlsFiles.
  tls_files_ = {file("ca.pem"),        file("reader.pem"),    file("reader.key"),    file("stranger.pem"),
                file("stranger.key"),  file("anonymous.pem"), file("anonymous.key"), file("other.pem"),
                file("foreign.pem"),   file("foreign.key")};
  return true;
}

// Through the gateway before authentication is on: the users, the reader's
// role, then authentication.
bool EtcdServer::MakeUsers(std::string* error) {
  root_password_ = RandomPassword();
  reader_password_ = RandomPassword();
  if (root_password_.empty() || reader_password_.empty() || !WriteSecret(ReaderPasswordFile(), reader_password_)) {
    *error = "cannot make the passwords";
    return false;
  }
  const std::string reader = kEtcdReader;
  // Grants reading on the keys from "/vendrik/" up to but not including "/vendrik0", that is, all
  // those under the prefix. The reader gets no write permission.
  const std::string permission = "{\"name\":\"" + std::string(kReaderRole) +
                                 "\",\"perm\":{\"permType\":\"READ\",\"key\":\"" +
                                 Base64("/vendrik/") + "\",\"range_end\":\"" + Base64(RangeEnd("/vendrik/")) + "\"}}";
  // The order matters: a grant needs its user and role to exist, and etcd enables authentication
  // only once root has the root role. Enabling comes last, because the requests before it carry no
  // token.
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"/v3/auth/user/add", "{\"name\":\"root\",\"password\":\"" + root_password_ + "\"}"},
      {"/v3/auth/role/add", "{\"name\":\"root\"}"},
      {"/v3/auth/user/grant", "{\"user\":\"root\",\"role\":\"root\"}"},
      {"/v3/auth/user/add", "{\"name\":\"" + reader + "\",\"password\":\"" + reader_password_ + "\"}"},
      {"/v3/auth/role/add", "{\"name\":\"" + std::string(kReaderRole) + "\"}"},
      {"/v3/auth/role/grant", permission},
      {"/v3/auth/user/grant", "{\"user\":\"" + reader + "\",\"role\":\"" + std::string(kReaderRole) + "\"}"},
      {"/v3/auth/enable", "{}"}};
  for (const auto& [path, body] : steps) {
    std::string response;
    // Post and not PostAsRoot: auth_ is already true, so the latter would try to log in before
    // authentication is on.
    if (!Post(path, body, &response)) {
      *error = "etcd refused " + path + ": " + response.substr(0, response.find("\r\n"));
      return false;
    }
  }
  return true;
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
    // The wait is also the pause between health checks. It ends early if etcd exits, so a bad flag
    // or a taken port is reported at once and not after the full timeout.
    if (process_->WaitFor(std::chrono::milliseconds(50)).has_value() ||
        std::chrono::steady_clock::now() >= deadline) {
      return fail("etcd did not become healthy: " + process_->Stderr());
    }
  }
  return true;
}

bool EtcdServer::Restart(std::string* error) {
  Stop();
  // The old token is dropped so that the next write logs in again, rather than first sending one
  // the new process may refuse.
  root_token_.clear();
  return Launch(error);
}

EtcdServer::~EtcdServer() {
  // etcd must be gone before its dir is removed, or it could still write there.
  Stop();
  if (!dir_.empty()) RemoveTree(dir_);
}

void EtcdServer::Stop() {
  // Makes Stop harmless when called twice, or by the destructor after a failed start.
  if (process_ == nullptr) return;
  process_->Signal(SIGKILL);
  // Waits for the exit so that the ports and the data dir are released before Restart uses them
  // again.
  process_->WaitFor(std::chrono::seconds(10));
  // The captured log goes with the process, so ExpiredTokens returns 0 after Stop and counts
  // afresh after Restart.
  process_.reset();
}

std::string EtcdServer::Endpoint() const {
  return (tls_ ? "https://" : "") + client_host_ + ":" + std::to_string(client_port_);
}

std::string EtcdServer::UnixEndpoint() const {
  if (socket_path_.empty()) return {};
  return (tls_ ? "unixs://" : "unix://") + socket_path_;
}

// Counts lines in the captured log that tell of a dropped token and name this user. It relies on
// the "info" log level, which Start sets only with authentication.
int EtcdServer::ExpiredTokens(std::string_view user) const {
  if (process_ == nullptr) return 0;
  const std::string log = process_->Stderr();
  const std::string name = "\"user-name\":\"" + std::string(user) + "\"";
  int expired = 0;
  for (size_t at = log.find("deleted a simple token"); at != std::string::npos;
       at = log.find("deleted a simple token", at + 1)) {
    size_t end = log.find('\n', at);
    // The search stops at the line's end, so a name on a later line is not counted for this one. A
    // last line without a newline is taken to the end of the log.
    std::string_view line = std::string_view(log).substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.find(name) != std::string_view::npos) ++expired;
  }
  return expired;
}

bool EtcdServer::Healthy() {
  std::string response;
  std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // A 200 alone is not enough: the body must also say that etcd is healthy, with "true" as a JSON
  // string.
  return HttpExchange(GatewayHost(), gateway_port_, request, &response) &&
         response.find("\"health\":\"true\"") != std::string::npos;
}

// Adds the Authorization header only when a root token is held, so the same method serves the
// setup requests, the login and the authenticated writes.
bool EtcdServer::Post(const std::string& path, const std::string& body, std::string* response) {
  std::string request = "POST " + path +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        "Connection: close\r\n" +
                        (root_token_.empty() ? std::string() : "Authorization: " + root_token_ + "\r\n") +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return HttpExchange(GatewayHost(), gateway_port_, request, response);
}

// With authentication, as root: logged in when the fixture holds no token,
// and once more when etcd no longer knows the one it holds (the TTL, a
// restart).
bool EtcdServer::PostAsRoot(const std::string& path, const std::string& body, std::string* response) {
  if (!auth_) return Post(path, body, response);
  // Two attempts suffice for a stale token: the first is refused and clears it, the second logs in
  // and repeats the request. A token refused twice ends in false.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (root_token_.empty()) {
      std::string login;
      if (!Post("/v3/auth/authenticate", "{\"name\":\"root\",\"password\":\"" + root_password_ + "\"}", &login)) {
        return false;
      }
      root_token_ = Member(login, "token");
      if (root_token_.empty()) return false;
    }
    if (Post(path, body, response)) return true;
    // Only a refused token is worth a new login; any other failure, a lost connection included, is
    // returned without repeating the request.
    if (response->find("invalid auth token") == std::string::npos) return false;
    root_token_.clear();
  }
  return false;
}

bool EtcdServer::Put(std::string_view key, std::string_view value) {
  std::string response;
  // Base64 lets keys and values hold any bytes, quotes and zeros included, without JSON escaping.
  return PostAsRoot("/v3/kv/put", "{\"key\":\"" + Base64(key) + "\",\"value\":\"" + Base64(value) + "\"}",
              &response);
}

// Writes one key per request and stops at the first failure. It is not a transaction: the pairs
// before the failed one stay written.
bool EtcdServer::PutAll(const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [key, value] : pairs) {
    if (!Put(key, value)) return false;
  }
  return true;
}

// Without a range end, etcd deletes just this one key. A key that does not exist is no error, so
// true does not mean that something was removed.
bool EtcdServer::Delete(std::string_view key) {
  std::string response;
  return PostAsRoot("/v3/kv/deleterange", "{\"key\":\"" + Base64(key) + "\"}", &response);
}

// Deletes in one request each key from `prefix` up to RangeEnd's result, so the limits on the
// prefix given there hold here too.
bool EtcdServer::ClearPrefix(std::string_view prefix) {
  std::string response;
  return PostAsRoot("/v3/kv/deleterange",
              "{\"key\":\"" + Base64(prefix) + "\",\"range_end\":\"" + Base64(RangeEnd(prefix)) + "\"}",
              &response);
}

// etcd refuses a revision that is already compacted or still in the future, and this then returns
// false.
bool EtcdServer::Compact(int64_t revision) {
  std::string response;
  return PostAsRoot("/v3/kv/compaction", "{\"revision\":" + std::to_string(revision) + "}", &response);
}

}  // namespace orvenna::test
