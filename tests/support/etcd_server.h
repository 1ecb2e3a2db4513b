// A real etcd server for tests: /usr/bin/etcd on free loopback ports (the
// client port on another address of this host when asked, and a
// Unix-domain socket when asked) with a temp data dir; when asked, with TLS
// on its client port and socket, client certificates and etcd's users. The
// EtcdServer object owns the process and the dir: Stop or the destructor
// kills it by PID, Restart starts it again on the same ports and data, and
// the destructor removes the dir. Keys are written through etcd's own HTTP
// gateway (the client port itself without TLS, a plain loopback port with
// it), as root when authentication is on. One thread at a time uses an
// EtcdServer.
#ifndef ORVENNA_TESTS_SUPPORT_ETCD_SERVER_H_
#define ORVENNA_TESTS_SUPPORT_ETCD_SERVER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/process.h"

namespace orvenna::test {

struct EtcdServerOptions {
  bool unix_socket = false;  // also listen on a Unix-domain socket in the data dir
  // The least time etcd lets a client wait between its pings
  // (--grpc-keepalive-min-time); zero keeps etcd's own, 5 s. A client that
  // pings sooner has its connection ended (GOAWAY "too_many_pings").
  std::chrono::milliseconds keepalive_min_time{0};
  // The address the client port listens on: an address of this host.
  std::string client_host = "127.0.0.1";
  // TLS on the client port and the socket (https, unixs) with a certificate
  // of an authority the server makes for itself (EtcdTlsFiles).
  bool tls = false;
  // With TLS: every client must show a certificate of that authority
  // (--client-cert-auth); one whose common name is a user logs in as it.
  bool client_cert_auth = false;
  // etcd's authentication on, with two users: root, who may do anything
  // (the fixture's writes), and kEtcdReader, who may read and watch
  // /vendrik/. Their passwords are random; the reader's is in a file of
  // mode 0600.
  bool auth = false;
  // How long a token lives unused (--auth-token-ttl); zero keeps etcd's 300 s.
  std::chrono::seconds token_ttl{0};
  // Entries of etcd's log between its snapshots (--snapshot-count); zero
  // keeps etcd's 100,000. A restart replays the entries after the last
  // snapshot, logins included, so their tokens live on; with 1, a token
  // given before two later writes is gone after a restart.
  int snapshot_count = 0;
};

// The etcd user that may read and watch /vendrik/ (EtcdServerOptions::auth).
inline constexpr char kEtcdReader[] = "orvenna";

// The PEM files of a TLS server, made with openssl in its dir (EC P-256):
// its own authority, the server's certificate (SAN 127.0.0.1 and localhost)
// and client certificates; keys of mode 0600.
struct EtcdTlsFiles {
  std::string ca;  // the authority of the server and of the client certificates
  std::string reader_cert, reader_key;        // CN = kEtcdReader
  std::string stranger_cert, stranger_key;    // CN = "stranger", who is no etcd user
  std::string anonymous_cert, anonymous_key;  // no CN: for a password login
  std::string other_ca;                       // an unrelated authority
  std::string foreign_cert, foreign_key;      // CN = kEtcdReader, by other_ca
};

class EtcdServer {
 public:
  // Starts etcd and waits (at most 20 s) until it reports healthy, with its
  // users made and authentication on when asked; nullptr with `*error` set
  // (including etcd's own output) when it does not.
  static std::unique_ptr<EtcdServer> Start(const EtcdServerOptions& options = {},
                                           std::string* error = nullptr);
  ~EtcdServer();
  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;

  // "<client host>:<client port>", or "https://<client host>:<client port>"
  // with TLS.
  std::string Endpoint() const;
  int Port() const { return client_port_; }
  // "unix://<socket path>" ("unixs://" with TLS), empty unless asked for.
  std::string UnixEndpoint() const;
  // With TLS: the PEM files.
  const EtcdTlsFiles& TlsFiles() const { return tls_files_; }
  // With auth: kEtcdReader's password, and the file (mode 0600) that holds it.
  const std::string& ReaderPassword() const { return reader_password_; }
  std::string ReaderPasswordFile() const { return dir_ + "/reader.password"; }
  // With auth: how many tokens of `user` etcd has dropped for being unused
  // for the TTL since it last started, as its log says.
  int ExpiredTokens(std::string_view user) const;

  // Each returns false when etcd did not confirm the write.
  bool Put(std::string_view key, std::string_view value);
  bool PutAll(const std::vector<std::pair<std::string, std::string>>& pairs);
  bool Delete(std::string_view key);
  bool ClearPrefix(std::string_view prefix);
  // Drops the history before `revision` (etcd's compaction).
  bool Compact(int64_t revision);

  // Kills etcd (SIGKILL by PID) and waits for it; the data dir stays until
  // the destructor. The endpoint then refuses connections.
  void Stop();
  // Stops etcd if it runs and starts it again with the same ports, data dir
  // and keys, waiting as Start does; false with `*error` set when it does not
  // become healthy. Its users stay; their tokens are gone.
  bool Restart(std::string* error = nullptr);

 private:
  EtcdServer() = default;
  bool MakeCertificates(std::string* error);
  bool MakeUsers(std::string* error);
  bool Launch(std::string* error);
  bool Post(const std::string& path, const std::string& body, std::string* response);
  bool PostAsRoot(const std::string& path, const std::string& body, std::string* response);
  bool Healthy();

  ProcessOptions launch_;
  std::unique_ptr<Process> process_;
  std::string dir_;
  std::string client_host_;
  int client_port_ = 0;
  int gateway_port_ = 0;  // the fixture's own writes: plain HTTP
  // Where the gateway listens: on loopback with TLS, else the client port.
  std::string GatewayHost() const { return tls_ ? "127.0.0.1" : client_host_; }
  std::string socket_path_;
  bool tls_ = false;
  bool auth_ = false;
  EtcdTlsFiles tls_files_;
  std::string reader_password_;
  std::string root_password_;
  std::string root_token_;  // the fixture's token as root; empty until it logs in
};

}  // namespace orvenna::test

#endif  // ORVENNA_TESTS_SUPPORT_ETCD_SERVER_H_
