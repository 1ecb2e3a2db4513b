// The client of etcd's v3 KV API, and Connect, which the service's run
// calls once to make its client: over TLS with a client certificate when
// asked, and logged in as an etcd user when given one. A client serves one
// thread at a time, and a watcher on its connection another (watch.h);
// PrefixRangeEnd holds no state: any thread may call it.
#ifndef ORVENNA_ETCD_CLIENT_H_
#define ORVENNA_ETCD_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace orvenna::etcd {

struct KeyValue {
  std::string key;
  std::string value;
};

// The pairs of one Range call. `revision` is the store's revision the
// answer reflects (its header's): a watch from `revision + 1` sees every
// change made after the read.
struct KeyValues {
  std::vector<KeyValue> kvs;
  int64_t revision = 0;
};

// Pings on a client's connection while a call on it is open (a watch's
// stream always is): one after `time` without a byte from etcd, and when its
// answer has not come `timeout` later the connection counts as broken and its
// calls end with Unavailable. So a connection that died without a word (a NAT
// or a load balancer that dropped it, a host gone) is noticed within `time` +
// `timeout`. No ping goes without a call: etcd ends a connection pinged
// while idle (GOAWAY "too_many_pings"). The defaults are the service's.
struct Keepalive {
  std::chrono::milliseconds time{30000};
  std::chrono::milliseconds timeout{10000};
};

// TLS toward etcd (an https or unixs endpoint), as PEM text (ReadPem in
// tls.h reads and checks it): the authorities to trust in place of the
// system's (empty: the system's), and a client certificate with its key,
// both or neither, for an etcd that asks for one (--client-cert-auth). A
// certificate whose common name is an etcd user logs in as that user.
struct Tls {
  std::string ca;
  std::string certificate;
  std::string key;  // a secret
};

// An etcd user and its password (a secret), for etcd's own authentication.
struct Login {
  std::string user;
  std::string password;
};

struct ClientOptions {
  // None by default: nothing checks an open connection, and a call on one
  // that died waits for its deadline.
  std::optional<Keepalive> keepalive{};
  Tls tls{};
  // None by default: no Authenticate call, no token. With a user, the
  // client authenticates before its first call and sends the token with
  // every call; when etcd refuses the token (expired under
  // --auth-token-ttl, or lost by a restart), it authenticates once more
  // and sends the call again, once. An etcd whose authentication is off
  // takes the calls without a token.
  std::optional<Login> login{};
};

// A client of etcd's v3 KV API over one endpoint: host:port, or a URL with
// the scheme http, https (TLS, with the system's trust unless Tls::ca says
// otherwise), unix or unixs (a Unix-domain socket path, the latter with
// TLS). Creating it does not wait for the cluster; a connection attempt is
// bounded by 5 s. Safe to use from one thread at a time; a Watcher
// (watch.h) shares its connection and its login from a thread of its own.
// Clients of one endpoint made with the same options share one connection
// (gRPC pools the connections of like channels).
class Client {
 public:
  // Fails when the endpoint cannot make a client, or when the TLS material
  // does not go with it (TLS files without TLS, a certificate without its
  // key).
  static base::Result<std::unique_ptr<Client>> Create(const std::string& endpoint,
                                                      const ClientOptions& options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Keys from `key` up to `range_end` (exclusive; empty for `key` alone),
  // sorted by key in descending order when asked, under a deadline of
  // `timeout` from now. Every other request field keeps etcd's default.
  // Fails with gRPC's text ("context deadline exceeded" when the deadline
  // passed, followed, with TLS material of the options' own, by why the
  // handshake failed when it did).
  // With a login, an authentication that is needed first is a call of its
  // own under a deadline of `timeout` too, and so is the one after a
  // refused token; a failed one fails the read with "authentication failed
  // for user "<user>": <etcd's text>" (etcd refused it) or "authenticating
  // user "<user>": <gRPC's text>" (no answer).
  base::Result<KeyValues> Range(std::string_view key, std::string_view range_end = {}, bool descend_by_key = false,
                                std::chrono::milliseconds timeout = std::chrono::seconds(1));

  // While etcd is away the connection waits ever longer between its own
  // attempts (up to minutes), and a read waits for the next one. A caller
  // that paces its own retries calls this before each, so that the read
  // tries to connect at once.
  void ResetConnectionBackoff();

  // Why the client's connection fails, in plain words, while it fails:
  // "nothing listens there (connection refused)", "the host name is not
  // known (...)", the TLS handshake and why, or gRPC's text of its last
  // attempt. Empty while the connection does not fail. A read that waited
  // for a connection until its deadline says only that the deadline passed;
  // this asks the connection itself, in at most some 300 ms.
  std::string Unreachable();

  // How many Authenticate calls this client and the watchers on its
  // connection have made: the first, and one for each token etcd refused.
  // Zero without a login. Any thread may ask.
  uint64_t Authentications() const;

  // What a client holds: defined in grpc_client.h, for src/etcd alone.
  struct Impl;

 private:
  // A watcher shares the client's connection (etcd/watch.h).
  friend class Watcher;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A client for `endpoint`. Logs "connect etcd succ"; a client that cannot
// be made fails with "connect failed, err:<why> \n".
base::Result<std::unique_ptr<Client>> Connect(const std::string& endpoint, const ClientOptions& options = {});

// `prefix` with its last byte increased by one: the range end that selects
// every key beginning with `prefix`.
std::string PrefixRangeEnd(std::string_view prefix);

}  // namespace orvenna::etcd

#endif  // ORVENNA_ETCD_CLIENT_H_
