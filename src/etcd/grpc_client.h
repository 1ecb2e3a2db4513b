// The gRPC side shared by the client's Range, its login and the watcher: the
// client's channel with its stubs and its login's session, how a call ended,
// and the texts of failed calls. Private to src/etcd; the channel and the
// session are thread-safe and shared by every user of a client.
#ifndef ORVENNA_ETCD_GRPC_CLIENT_H_
#define ORVENNA_ETCD_GRPC_CLIENT_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/grpcpp.h>

#include "etcd/client.h"
#include "kv.grpc.pb.h"

namespace orvenna::etcd {

class Session;

struct Client::Impl {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<etcdserverpb::KV::Stub> stub;
  std::unique_ptr<etcdserverpb::Auth::Stub> auth;
  // A fresh channel to the same endpoint, with the same settings.
  std::function<std::shared_ptr<grpc::Channel>()> new_channel;
  // TLS material of its own (an authority or a client certificate): a
  // call that cannot connect then says why the handshake failed. Without
  // it, the texts are as they were before there was any.
  bool own_tls = false;
  bool tls = false;  // an https or unixs endpoint
  bool certificate = false;  // a client certificate
  std::shared_ptr<Session> session;  // null without a login
};

// How a call ended: gRPC's status, and when it failed, the text that says
// why (ErrorText, or more).
struct Outcome {
  grpc::Status status;
  std::string error;
  bool ok() const { return status.ok(); }
};

// "context deadline exceeded" for a passed deadline, else
// "rpc error: code = <code> desc = <message>", as etcd's own clients say it.
std::string ErrorText(const grpc::Status& status);

// Whether etcd refused a call for its token, so that a new token may do:
// one it no longer knows (expired, lost by a restart), one older than a
// change of its users or roles, or none where one was due. Those are the
// refusals after which etcd's own client authenticates again.
bool RefusesToken(const grpc::Status& status);
// The same for a watch that etcd cancelled with `reason`: there, etcd 3.4
// gives the refusal as the whole status text, and some of its releases
// give any refused watch as "permission denied".
bool RefusesToken(std::string_view cancel_reason);

// Sends `token` with the call (etcd's metadata "token"); none when empty.
inline void AddToken(grpc::ClientContext& context, const std::string& token) {
  if (!token.empty()) context.AddMetadata("token", token);
}

}  // namespace orvenna::etcd

#endif  // ORVENNA_ETCD_GRPC_CLIENT_H_
