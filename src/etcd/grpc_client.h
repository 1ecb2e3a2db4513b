// The gRPC side shared by the client's Range and the watcher: the client's
// channel with its KV stub, and the text of a failed call. Private to
// conf/etcd; the channel is thread-safe and shared by every user of a client.
#ifndef ORVENNA_ETCD_GRPC_CLIENT_H_
#define ORVENNA_ETCD_GRPC_CLIENT_H_

#include <functional>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "etcd/client.h"
#include "kv.grpc.pb.h"

namespace orvenna::etcd {

struct Client::Impl {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<etcdserverpb::KV::Stub> stub;
  // A fresh channel to the same endpoint, with the same settings.
  std::function<std::shared_ptr<grpc::Channel>()> new_channel;
};

// "context deadline exceeded" for a passed deadline, else
// "rpc error: code = <code> desc = <message>", as etcd's own clients say it.
std::string ErrorText(const grpc::Status& status);

}  // namespace orvenna::etcd

#endif  // ORVENNA_ETCD_GRPC_CLIENT_H_
