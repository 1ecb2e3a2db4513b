// The gRPC side of the etcd client: endpoint to channel, and the Range call.
#include <algorithm>
#include <cctype>
#include <climits>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include "base/log.h"
#include "base/strings.h"
#include "etcd/client.h"
#include "etcd/grpc_client.h"

namespace orvenna::etcd {
namespace {

constexpr int kDialTimeoutMs = 5000;
constexpr auto kRetryPause = std::chrono::milliseconds(50);

// gRPC logs to standard error by default; the service log is ours alone.
void DiscardGrpcLog(gpr_log_func_args*) {}

void SilenceGrpc() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
    gpr_set_log_function(DiscardGrpcLog);
  });
}

struct Target {
  std::string uri;
  bool tls = false;
};

// The gRPC target of an endpoint. An unknown scheme is kept as a host name
// that never resolves, so every read waits for its deadline.
Target TargetOf(const std::string& endpoint) {
  size_t separator = endpoint.find("://");
  if (separator == std::string::npos) return {"dns:///" + endpoint, false};
  std::string scheme = endpoint.substr(0, separator);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string rest = endpoint.substr(separator + 3);
  if (scheme == "unix" || scheme == "unixs") return {"unix:" + rest, scheme == "unixs"};
  if (scheme == "http" || scheme == "https") {
    return {"dns:///" + rest.substr(0, rest.find('/')), scheme == "https"};
  }
  return {"dns:///" + endpoint, false};
}

// The system's trusted certificates; empty leaves gRPC's own default.
std::string SystemRootCertificates() {
  std::ifstream in("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
  std::ostringstream pem;
  pem << in.rdbuf();
  return pem.str();
}

std::shared_ptr<grpc::ChannelCredentials> CredentialsFor(const Target& target) {
  if (!target.tls) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = SystemRootCertificates();
  return grpc::SslCredentials(options);
}

int Milliseconds(std::chrono::milliseconds duration) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(duration.count(), 1, INT_MAX));
}

void SetKeepalive(const Keepalive& keepalive, grpc::ChannelArguments& args) {
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, Milliseconds(keepalive.time));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, Milliseconds(keepalive.timeout));
  // Only while a call is open: etcd answers pings on an idle connection
  // with GOAWAY "too_many_pings".
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // gRPC otherwise stops after two pings until the client sends data
  // again, which a quiet watch never does (0: no such limit).
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
}

const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

}  // namespace

std::string ErrorText(const grpc::Status& status) {
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) return "context deadline exceeded";
  return std::string("rpc error: code = ") + CodeName(status.error_code()) +
         " desc = " + status.error_message();
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

base::Result<std::unique_ptr<Client>> Client::Create(const std::string& endpoint, const ClientOptions& options) {
  SilenceGrpc();
  auto new_channel = [target = TargetOf(endpoint), keepalive = options.keepalive] {
    grpc::ChannelArguments args;
    // The shortest connection attempt gRPC allows is this value: it is the
    // dial time-out.
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kDialTimeoutMs);
    // A prefix read returns every agent's list in one message.
    args.SetMaxReceiveMessageSize(-1);
    if (keepalive.has_value()) SetKeepalive(*keepalive, args);
    return grpc::CreateCustomChannel(target.uri, CredentialsFor(target), args);
  };
  auto channel = new_channel();
  if (channel == nullptr) return base::Fail("cannot create a channel for " + endpoint);
  auto impl = std::make_unique<Impl>();
  impl->stub = etcdserverpb::KV::NewStub(channel);
  impl->channel = std::move(channel);
  impl->new_channel = std::move(new_channel);
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

base::Result<KeyValues> Client::Range(std::string_view key, std::string_view range_end, bool descend_by_key,
                                      std::chrono::milliseconds timeout) {
  etcdserverpb::RangeRequest request;
  request.set_key(std::string(key));
  if (!range_end.empty()) request.set_range_end(std::string(range_end));
  if (descend_by_key) {
    request.set_sort_target(etcdserverpb::RangeRequest::KEY);
    request.set_sort_order(etcdserverpb::RangeRequest::DESCEND);
  }
  // A read may meet a connection that broke since the last one: like etcd's
  // own clients, a read the cluster did not take (Unavailable) is sent again
  // until the deadline passes.
  auto deadline = std::chrono::system_clock::now() + timeout;
  etcdserverpb::RangeResponse response;
  grpc::Status status;
  while (true) {  // ends by the deadline at the latest
    grpc::ClientContext context;
    context.set_deadline(deadline);
    // An unreachable cluster shows as the passed deadline, not as an
    // immediate failure of the first attempt.
    context.set_wait_for_ready(true);
    response.Clear();
    status = impl_->stub->Range(&context, request, &response);
    if (status.error_code() != grpc::StatusCode::UNAVAILABLE) break;
    auto now = std::chrono::system_clock::now();
    if (now >= deadline) {
      status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "");
      break;
    }
    std::this_thread::sleep_for(std::min<std::chrono::system_clock::duration>(kRetryPause, deadline - now));
  }
  if (!status.ok()) return base::Fail(ErrorText(status));
  KeyValues result;
  result.revision = response.header().revision();
  result.kvs.reserve(static_cast<size_t>(response.kvs_size()));
  for (etcdserverpb::KeyValue& kv : *response.mutable_kvs()) {
    result.kvs.push_back({std::move(*kv.mutable_key()), std::move(*kv.mutable_value())});
  }
  return result;
}

void Client::ResetConnectionBackoff() { grpc::experimental::ChannelResetConnectionBackoff(impl_->channel.get()); }

std::string PrefixRangeEnd(std::string_view prefix) {
  std::string end(prefix);
  end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

base::Result<std::unique_ptr<Client>> Connect(const std::string& endpoint, const ClientOptions& options) {
  base::Result<std::unique_ptr<Client>> client = Client::Create(endpoint, options);
  if (!client.ok()) return base::Fail(base::Format("connect failed, err:%s \n", client.error().c_str()));
  base::Log("connect etcd succ");
  return client;
}

}  // namespace orvenna::etcd
