// The gRPC side of the etcd client: endpoint to channel, TLS credentials,
// the Range call with the login's token, and why a call over TLS could not
// connect.
#include <algorithm>
#include <cctype>
#include <climits>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "etcd/client.h"
#include "etcd/grpc_client.h"
#include "etcd/session.h"

namespace orvenna::etcd {
namespace {

constexpr int kDialTimeoutMs = 5000;
constexpr auto kRetryPause = std::chrono::milliseconds(50);

// TLS failures as gRPC logs them: a certificate this side could not verify
// ("Handshake failed with fatal error SSL_ERROR_SSL: error:0A000086:SSL
// routines::certificate verify failed."), and the alert that etcd sends when
// it refuses a client certificate or its absence ("error:0A000412:SSL
// routines::sslv3 alert bad certificate"), which gRPC reports nowhere else:
// a call that could not connect then fails with "Connection reset by peer"
// or the like. The last one is kept with when it came, so that a call that
// could not connect meanwhile can name it. gRPC's threads write, the calls'
// threads read.
class TlsFailures {
 public:
  void Keep(std::string failure) {
    base::MutexLock lock(&mu_);
    last_ = std::move(failure);
    at_ = std::chrono::steady_clock::now();
  }

  // The last failure, when it came at `since` or later; empty otherwise.
  std::string Since(std::chrono::steady_clock::time_point since) {
    base::MutexLock lock(&mu_);
    return at_ >= since ? last_ : std::string();
  }

 private:
  base::Mutex mu_;
  std::string last_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point at_ GUARDED_BY(mu_);
};

// Never destroyed: gRPC's threads may log while the process exits.
TlsFailures& LoggedTlsFailures() {
  static TlsFailures* failures = new TlsFailures();
  return *failures;
}

// gRPC logs to standard error by default; the service log is ours alone.
// Only the TLS failures are kept: OpenSSL's reason, the text after the
// last "::" ("certificate verify failed", "sslv3 alert bad certificate").
void KeepTlsFailures(gpr_log_func_args* args) {
  if (args->message == nullptr || args->file == nullptr) return;
  std::string_view message = args->message;
  if (std::string_view(args->file).find("ssl_transport_security") == std::string_view::npos) return;
  if (message.find(" alert ") == std::string_view::npos && message.find("Handshake failed") == std::string_view::npos) {
    return;
  }
  size_t reason = message.rfind("::");
  message.remove_prefix(reason == std::string_view::npos ? 0 : reason + 2);
  if (message.ends_with('.')) message.remove_suffix(1);
  LoggedTlsFailures().Keep(std::string(message));
}

void SilenceGrpc() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
    gpr_set_log_function(KeepTlsFailures);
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

// gRPC pools the connections of channels whose settings are alike, and
// takes two TLS credentials for alike only when they are one object: like
// TLS material gets one, so that like clients share one connection over TLS
// as they do without it. The few sets of material a process uses stay. Any
// thread that makes a client.
class TlsCredentialsPool {
 public:
  std::shared_ptr<grpc::ChannelCredentials> For(const grpc::SslCredentialsOptions& options) {
    base::MutexLock lock(&mu_);
    auto key = std::make_tuple(options.pem_root_certs, options.pem_cert_chain, options.pem_private_key);
    std::shared_ptr<grpc::ChannelCredentials>& credentials = made_[std::move(key)];
    if (credentials == nullptr) credentials = grpc::SslCredentials(options);
    return credentials;
  }

 private:
  using Material = std::tuple<std::string, std::string, std::string>;  // authorities, certificate, key
  base::Mutex mu_;
  std::map<Material, std::shared_ptr<grpc::ChannelCredentials>> made_ GUARDED_BY(mu_);
};

// Never destroyed, as the channels made from it may outlive static objects.
TlsCredentialsPool& Pool() {
  static TlsCredentialsPool* pool = new TlsCredentialsPool();
  return *pool;
}

std::shared_ptr<grpc::ChannelCredentials> CredentialsFor(const Target& target, const Tls& tls) {
  if (!target.tls) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = tls.ca.empty() ? SystemRootCertificates() : tls.ca;
  options.pem_cert_chain = tls.certificate;
  options.pem_private_key = tls.key;
  return Pool().For(options);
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

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The error of the channel's last connection attempt, while it is failing;
// empty otherwise. A call that waits for a connection ends with its deadline
// and no reason. One that does not wait fails at once, while the channel is
// failing, with the last attempt's error, so such a call is made to learn
// it; it goes nowhere, for the channel is failing (and were it connected
// meanwhile, etcd would refuse a Range without a key). A channel caught
// between attempts gets a moment to fail again: a handshake fails in
// milliseconds.
std::string LastConnectionError(Client::Impl& impl) {
  grpc_connectivity_state state = impl.channel->GetState(/*try_to_connect=*/false);
  if (state == GRPC_CHANNEL_CONNECTING || state == GRPC_CHANNEL_IDLE) {
    impl.channel->WaitForStateChange(state, std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    state = impl.channel->GetState(/*try_to_connect=*/false);
  }
  if (state != GRPC_CHANNEL_TRANSIENT_FAILURE) return "";
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  etcdserverpb::RangeRequest request;
  etcdserverpb::RangeResponse response;
  grpc::Status status = impl.stub->Range(&context, request, &response);
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return "";
  // "failed to connect to all addresses; last error: UNKNOWN: ipv4:...: Ssl
  // handshake failed: ...": the part after "last error: ".
  std::string last = status.error_message();
  constexpr std::string_view kLastError = "last error: ";
  if (size_t at = last.find(kLastError); at != std::string::npos) last.erase(0, at + kLastError.size());
  return last;
}

// Why a channel over TLS cannot connect, when the handshake is the reason;
// empty otherwise. `since`: when the failed call began.
std::string HandshakeFailure(Client::Impl& impl, std::chrono::steady_clock::time_point since) {
  const std::string last = LastConnectionError(impl);
  const std::string logged = LoggedTlsFailures().Since(since);
  // What gRPC said, in its own words.
  std::string said = last;
  if (!logged.empty() && !Contains(last, logged)) said = last.empty() ? logged : logged + "; " + last;
  if (said.empty()) return "";
  if (Contains(said, "certificate verify failed")) {
    return "the TLS handshake failed: the certificate could not be verified (" + said + ")";
  }
  if (Contains(said, "is not in peer certificate")) {
    return "the TLS handshake failed: etcd's certificate does not name the endpoint (" + said + ")";
  }
  const char* refused = impl.certificate ? "the client certificate" : "a connection without a client certificate";
  if (Contains(logged, " alert ")) {
    return std::string("the TLS handshake failed: etcd refused ") + refused + " (" + said + ")";
  }
  if (Contains(said, "andshake failed")) return "the TLS handshake failed (" + said + ")";
  // etcd often closes the connection on its refusal before the alert has
  // been read.
  for (std::string_view closed : {"Connection reset by peer", "Endpoint read failed", "Socket closed"}) {
    if (Contains(said, closed)) {
      return std::string("the TLS handshake failed: etcd ended the connection, as when it refuses ") + refused + " (" +
             said + ")";
    }
  }
  return "";
}

// A call made by `send` with a fresh context each time: under a deadline of
// `timeout` from now, waiting for a connection, with `token` when there is
// one. A call may meet a connection that broke since the last one: like
// etcd's own clients, a call the cluster did not take (Unavailable) is sent
// again until the deadline passes.
Outcome CallUntilDeadline(Client::Impl& impl, std::chrono::milliseconds timeout, const std::string& token,
                          const std::function<grpc::Status(grpc::ClientContext*)>& send) {
  const auto since = std::chrono::steady_clock::now();
  const auto deadline = std::chrono::system_clock::now() + timeout;
  grpc::Status status;
  while (true) {  // ends by the deadline at the latest
    grpc::ClientContext context;
    context.set_deadline(deadline);
    // An unreachable cluster shows as the passed deadline, not as an
    // immediate failure of the first attempt.
    context.set_wait_for_ready(true);
    AddToken(context, token);
    status = send(&context);
    if (status.error_code() != grpc::StatusCode::UNAVAILABLE) break;
    auto now = std::chrono::system_clock::now();
    if (now >= deadline) {
      status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "");
      break;
    }
    std::this_thread::sleep_for(std::min<std::chrono::system_clock::duration>(kRetryPause, deadline - now));
  }
  if (status.ok()) return {status, ""};
  std::string error = ErrorText(status);
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && impl.own_tls) {
    if (std::string why = HandshakeFailure(impl, since); !why.empty()) error += ": " + why;
  }
  return {status, std::move(error)};
}

}  // namespace

std::string ErrorText(const grpc::Status& status) {
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) return "context deadline exceeded";
  return std::string("rpc error: code = ") + CodeName(status.error_code()) +
         " desc = " + status.error_message();
}

namespace {

// etcd's texts for a token it refuses (its rpctypes).
constexpr std::string_view kInvalidToken = "etcdserver: invalid auth token";
constexpr std::string_view kOldRevision = "etcdserver: revision of auth store is old";
constexpr std::string_view kNoUser = "etcdserver: user name is empty";
constexpr std::string_view kPermissionDenied = "etcdserver: permission denied";

}  // namespace

bool RefusesToken(const grpc::Status& status) {
  if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED) return true;
  return status.error_code() == grpc::StatusCode::INVALID_ARGUMENT &&
         (status.error_message() == kOldRevision || status.error_message() == kNoUser);
}

bool RefusesToken(std::string_view cancel_reason) {
  return Contains(cancel_reason, kInvalidToken) || Contains(cancel_reason, kOldRevision) ||
         Contains(cancel_reason, kNoUser) || Contains(cancel_reason, kPermissionDenied);
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

base::Result<std::unique_ptr<Client>> Client::Create(const std::string& endpoint, const ClientOptions& options) {
  SilenceGrpc();
  const Target target = TargetOf(endpoint);
  const Tls& tls = options.tls;
  if (!target.tls && (!tls.ca.empty() || !tls.certificate.empty() || !tls.key.empty())) {
    return base::Fail("TLS files need an https:// or unixs:// endpoint, not " + endpoint);
  }
  if (tls.certificate.empty() != tls.key.empty()) {
    return base::Fail("a client certificate needs its key, and a key its certificate");
  }
  auto new_channel = [uri = target.uri, credentials = CredentialsFor(target, tls), keepalive = options.keepalive] {
    grpc::ChannelArguments args;
    // The shortest connection attempt gRPC allows is this value: it is the
    // dial time-out.
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kDialTimeoutMs);
    // A prefix read returns every agent's list in one message.
    args.SetMaxReceiveMessageSize(-1);
    if (keepalive.has_value()) SetKeepalive(*keepalive, args);
    return grpc::CreateCustomChannel(uri, credentials, args);
  };
  auto channel = new_channel();
  if (channel == nullptr) return base::Fail("cannot create a channel for " + endpoint);
  auto impl = std::make_unique<Impl>();
  impl->stub = etcdserverpb::KV::NewStub(channel);
  impl->auth = etcdserverpb::Auth::NewStub(channel);
  impl->channel = std::move(channel);
  impl->new_channel = std::move(new_channel);
  impl->own_tls = !tls.ca.empty() || !tls.certificate.empty();
  impl->tls = target.tls;
  impl->certificate = !tls.certificate.empty();
  if (options.login.has_value()) impl->session = std::make_shared<Session>(*options.login);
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
  etcdserverpb::RangeResponse response;
  auto read = [&](const std::string& token) {
    return CallUntilDeadline(*impl_, timeout, token, [&](grpc::ClientContext* context) {
      response.Clear();
      return impl_->stub->Range(context, request, &response);
    });
  };
  Outcome outcome;
  if (impl_->session == nullptr) {
    outcome = read("");
  } else {
    // An authentication is a call of its own before the read, under a
    // deadline of the read's `timeout` (1 s for the start-up's reads): etcd
    // checks the password with bcrypt, some 50 ms on loopback.
    const Session::Authenticate authenticate = [this, timeout](const etcdserverpb::AuthenticateRequest& login,
                                                                etcdserverpb::AuthenticateResponse* answer) {
      return CallUntilDeadline(*impl_, timeout, "", [&](grpc::ClientContext* context) {
        answer->Clear();
        return impl_->auth->Authenticate(context, login, answer);
      });
    };
    base::Result<std::string> token = impl_->session->Token(authenticate);
    if (!token.ok()) return token.failure();
    outcome = read(*token);
    if (RefusesToken(outcome.status)) {
      token = impl_->session->Renew(*token, authenticate);
      if (!token.ok()) return token.failure();
      outcome = read(*token);
    }
  }
  if (!outcome.ok()) return base::Fail(outcome.error);
  KeyValues result;
  result.revision = response.header().revision();
  result.kvs.reserve(static_cast<size_t>(response.kvs_size()));
  for (etcdserverpb::KeyValue& kv : *response.mutable_kvs()) {
    result.kvs.push_back({std::move(*kv.mutable_key()), std::move(*kv.mutable_value())});
  }
  return result;
}

std::string Client::Unreachable() {
  const std::string last = LastConnectionError(*impl_);
  if (last.empty()) return "";
  if (Contains(last, "Connection refused")) return "nothing listens there (connection refused)";
  if (Contains(last, "DNS resolution failed") || Contains(last, "Domain name not found")) {
    return "the host name is not known (" + last + ")";
  }
  if (Contains(last, "http1.x server")) {
    return "an HTTP/1 server answers there, not etcd (etcd's client port is 2379 by default)";
  }
  if (impl_->tls) {
    if (std::string handshake = HandshakeFailure(*impl_, {}); !handshake.empty()) return handshake;
  }
  return last;
}

void Client::ResetConnectionBackoff() { grpc::experimental::ChannelResetConnectionBackoff(impl_->channel.get()); }

uint64_t Client::Authentications() const {
  return impl_->session == nullptr ? 0 : impl_->session->authentications();
}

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
