/*
 * Keeps one login token behind a mutex and fetches a new one through a callback that the caller
 * supplies. Token and Renew differ in when they accept the held token; otherwise both end in
 * AuthenticateLocked, which replaces the state under the same lock. A failed login leaves nothing
 * held, so the next call to either tries again.
 */
#include "etcd/session.h"

#include "base/strings.h"

namespace orvenna::etcd {
namespace {

// etcd's answer to a login while its authentication is off.
bool AuthenticationIsOff(const grpc::Status& status) {
  return status.error_code() == grpc::StatusCode::FAILED_PRECONDITION &&
         status.error_message() == "etcdserver: authentication is not enabled";
}

// Whether etcd answered the call, rather than the call failing on its way.
bool EtcdAnswered(const grpc::Status& status) {
  switch (status.error_code()) {
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::CANCELLED: return false;
    default: return true;
  }
}

}  // namespace

base::Result<std::string> Session::Token(const Authenticate& authenticate) {
  base::MutexLock lock(&mu_);
  if (held_) return token_;
  return AuthenticateLocked(authenticate);
}

base::Result<std::string> Session::Renew(const std::string& refused, const Authenticate& authenticate) {
  base::MutexLock lock(&mu_);
  // A held token other than `refused` came from a renewal meanwhile: when two calls fail with
  // token A, the first here fetches B and the second returns B.
  if (held_ && token_ != refused) return token_;
  return AuthenticateLocked(authenticate);
}

uint64_t Session::authentications() const {
  base::MutexLock lock(&mu_);
  return authentications_;
}

base::Result<std::string> Session::AuthenticateLocked(const Authenticate& authenticate) {
  held_ = false;
  token_.clear();
  ++authentications_;
  etcdserverpb::AuthenticateRequest request;
  request.set_name(login_.user);
  request.set_password(login_.password);
  etcdserverpb::AuthenticateResponse response;
  Outcome outcome = authenticate(request, &response);
  if (outcome.ok() || AuthenticationIsOff(outcome.status)) {
    held_ = true;
    // With authentication off, the empty token counts as held, so later Token calls return it
    // without asking etcd.
    token_ = outcome.ok() ? response.token() : std::string();
    return token_;
  }
  const std::string user = base::Quote(login_.user);
  if (EtcdAnswered(outcome.status)) return base::Fail("authentication failed for user " + user + ": " + outcome.error);
  return base::Fail("authenticating user " + user + ": " + outcome.error);
}

}  // namespace orvenna::etcd
