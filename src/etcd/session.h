// Session: the login of one client, and of the watchers on its connection,
// as an etcd user: the token that Authenticate gave, which goes with every
// call, and a new one when etcd refuses it. The client's reads and a watcher
// use one session from their own threads: the token is guarded, and one
// renewal serves every call the old token failed. Private to src/etcd.
#ifndef ORVENNA_ETCD_SESSION_H_
#define ORVENNA_ETCD_SESSION_H_

#include <cstdint>
#include <functional>
#include <string>

#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"
#include "etcd/grpc_client.h"

namespace orvenna::etcd {

class Session {
 public:
  // One Authenticate call for `request`, made by the caller: under its
  // deadline, and on a watcher's thread where Stop can cancel it.
  using Authenticate = std::function<Outcome(const etcdserverpb::AuthenticateRequest& request,
                                             etcdserverpb::AuthenticateResponse* response)>;

  explicit Session(Login login) : login_(std::move(login)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The token for the next call: the one held, else a new one. Empty when
  // etcd's authentication is off: calls then go without one, as etcd's own
  // client sends them. Fails with "authentication failed for user "<user>":
  // <etcd's text>" when etcd refused the login, or "authenticating user
  // "<user>": <why>" when the call got no answer; neither holds a secret.
  base::Result<std::string> Token(const Authenticate& authenticate);

  // A new token after etcd refused `refused`, or the one another call got
  // meanwhile. Fails as Token does.
  base::Result<std::string> Renew(const std::string& refused, const Authenticate& authenticate);

  uint64_t authentications() const;

 private:
  base::Result<std::string> AuthenticateLocked(const Authenticate& authenticate) REQUIRES(mu_);

  // Constant after construction.
  const Login login_;

  // Held across an Authenticate call: a second thread that needs a token
  // waits for that one instead of asking for its own, at most for the
  // call's deadline.
  mutable base::Mutex mu_;
  bool held_ GUARDED_BY(mu_) = false;  // `token_` is one etcd gave (or none is needed)
  std::string token_ GUARDED_BY(mu_);  // a secret
  uint64_t authentications_ GUARDED_BY(mu_) = 0;
};

}  // namespace orvenna::etcd

#endif  // ORVENNA_ETCD_SESSION_H_
