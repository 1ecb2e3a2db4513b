// A real etcd server for tests: /usr/bin/etcd on free loopback ports (the
// client port on another address of this host when asked, and a
// Unix-domain socket when asked) with a temp data dir. The EtcdServer
// object owns the process and the dir: Stop or the destructor kills it by PID,
// Restart starts it again on the same ports and data, and the destructor
// removes the dir. Keys are written through etcd's own HTTP gateway on the
// client port. One thread at a time uses an EtcdServer.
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
};

class EtcdServer {
 public:
  // Starts etcd and waits (at most 20 s) until it reports healthy; nullptr
  // with `*error` set (including etcd's own output) when it does not.
  static std::unique_ptr<EtcdServer> Start(const EtcdServerOptions& options = {},
                                           std::string* error = nullptr);
  ~EtcdServer();
  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;

  // "<client host>:<client port>".
  std::string Endpoint() const;
  int Port() const { return client_port_; }
  // "unix://<socket path>", empty unless asked for.
  std::string UnixEndpoint() const;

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
  // become healthy.
  bool Restart(std::string* error = nullptr);

 private:
  EtcdServer() = default;
  bool Launch(std::string* error);
  bool Post(const std::string& path, const std::string& body, std::string* response);
  bool Healthy();

  ProcessOptions launch_;
  std::unique_ptr<Process> process_;
  std::string dir_;
  std::string client_host_;
  int client_port_ = 0;
  std::string socket_path_;
};

}  // namespace orvenna::test

#endif  // ORVENNA_TESTS_SUPPORT_ETCD_SERVER_H_
