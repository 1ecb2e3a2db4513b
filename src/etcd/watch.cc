// The watcher's thread: one Watch stream at a time, each carrying one watch of
// the prefix (with the client's login, after it), opened again after a pause
// whenever it breaks, until Stop.
#include "etcd/watch.h"

#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "etcd/grpc_client.h"
#include "etcd/pauses.h"
#include "etcd/session.h"

namespace orvenna::etcd {
namespace {

using std::chrono::milliseconds;
using Stream = grpc::ClientReaderWriter<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>;

// The watch has no deadline of its own: an authentication for it gets the
// 5 s that a connection attempt may take (etcd answers one in some 50 ms on
// loopback). Stop cancels it at once.
constexpr auto kAuthenticateTimeout = std::chrono::seconds(5);

etcdserverpb::WatchRequest CreateRequest(const std::string& prefix, int64_t start_revision) {
  etcdserverpb::WatchRequest request;
  etcdserverpb::WatchCreateRequest* create = request.mutable_create_request();
  create->set_key(prefix);
  create->set_range_end(PrefixRangeEnd(prefix));
  create->set_start_revision(start_revision);
  return request;
}

WatchEvent EventOf(etcdserverpb::Event& event) {
  WatchEvent result;
  result.type = event.type() == etcdserverpb::Event::DELETE ? WatchEvent::Type::kDelete : WatchEvent::Type::kPut;
  result.key = std::move(*event.mutable_kv()->mutable_key());
  result.value = std::move(*event.mutable_kv()->mutable_value());
  result.mod_revision = event.kv().mod_revision();
  return result;
}

WatchUpdate StateUpdate(WatchUpdate::Kind kind) {
  WatchUpdate update;
  update.kind = kind;
  return update;
}

// How one stream ended. `open` says that it still has to be cancelled;
// `token_refused`, that etcd cancelled the watch for the login's token.
struct StreamEnd {
  enum class Kind { kStopped, kBroken, kCompacted };
  Kind kind = Kind::kBroken;
  std::string error;  // kBroken; empty for the stream's own status
  int64_t compact_revision = 0;
  bool open = false;
  bool token_refused = false;

  static StreamEnd Stopped() { return Of(Kind::kStopped, false); }
  static StreamEnd Closed() { return Of(Kind::kBroken, false); }
  static StreamEnd Failed(std::string error) {
    StreamEnd end = Of(Kind::kBroken, false);
    end.error = std::move(error);
    return end;
  }
  static StreamEnd Canceled(std::string reason) {
    StreamEnd end = Of(Kind::kBroken, true);
    end.token_refused = RefusesToken(reason);
    end.error = "etcd canceled the watch: " + reason;
    return end;
  }
  static StreamEnd Compacted(int64_t compact_revision) {
    StreamEnd end = Of(Kind::kCompacted, true);
    end.compact_revision = compact_revision;
    return end;
  }

 private:
  static StreamEnd Of(Kind kind, bool open) {
    StreamEnd end;
    end.kind = kind;
    end.open = open;
    return end;
  }
};

}  // namespace

struct Watcher::Loop {
  Loop(const Client::Impl& client, std::string watched_prefix, int64_t start_revision,
       WatchCallback update_callback, WatchOptions watch_options)
      : new_channel(client.new_channel),
        session(client.session),
        prefix(std::move(watched_prefix)),
        callback(std::move(update_callback)),
        options(watch_options),
        next_revision(start_revision) {
    UseChannel(client.channel);
  }

  void Run();
  void UseChannel(const std::shared_ptr<grpc::Channel>& channel);
  StreamEnd OpenStream(bool* established);
  StreamEnd LoginFailed(std::string error);
  Outcome Authenticate(const etcdserverpb::AuthenticateRequest& request, etcdserverpb::AuthenticateResponse* response);
  StreamEnd OpenStreamWith(const std::string& token, bool* established);
  StreamEnd Follow(Stream& stream, bool* established);
  void Established(const etcdserverpb::WatchResponse& created, bool* established);
  void Deliver(etcdserverpb::WatchResponse& response);
  bool Register(grpc::ClientContext* context);
  bool Unregister();
  bool Stopping();
  bool Pause(milliseconds pause);
  void RequestStop();

  // Constant after construction.
  const std::function<std::shared_ptr<grpc::Channel>()> new_channel;
  // The client's login, shared with its reads; null without one.
  const std::shared_ptr<Session> session;
  // The loop's thread alone: stubs whose channel lost its server are
  // replaced (a stub holds its channel).
  std::unique_ptr<etcdserverpb::Watch::Stub> stub;
  std::unique_ptr<etcdserverpb::Auth::Stub> auth;
  const std::string prefix;
  const WatchCallback callback;
  const WatchOptions options;

  // The watcher's thread alone.
  int64_t next_revision;  // the first revision not yet delivered
  bool lost = false;      // kLost reported, kBack not yet

  base::Mutex mu;
  base::CondVar stop_cv;
  bool stopping GUARDED_BY(mu) = false;
  grpc::ClientContext* open_stream GUARDED_BY(mu) = nullptr;
};

void Watcher::Loop::Run() {
  Pauses pauses(options.min_pause, options.max_pause);
  while (true) {  // ends by Stop
    bool established = false;
    StreamEnd end = OpenStream(&established);
    if (end.kind == StreamEnd::Kind::kStopped) return;
    if (established) pauses.Reset();
    if (end.kind == StreamEnd::Kind::kCompacted) {
      WatchUpdate compacted = StateUpdate(WatchUpdate::Kind::kCompacted);
      compacted.compact_revision = end.compact_revision;
      int64_t from = callback(compacted);
      if (from >= end.compact_revision) {
        next_revision = from;
        continue;
      }
    } else if (!lost) {
      lost = true;
      WatchUpdate update = StateUpdate(WatchUpdate::Kind::kLost);
      update.error = std::move(end.error);
      callback(update);
    }
    if (!Pause(pauses.Next())) return;
    // A channel whose server went away may keep failing after the server
    // is back (its own waits between connection attempts grow, and a reset
    // of them is not always enough): each new attempt gets a fresh one.
    UseChannel(new_channel());
  }
}

void Watcher::Loop::UseChannel(const std::shared_ptr<grpc::Channel>& channel) {
  stub = etcdserverpb::Watch::NewStub(channel);
  auth = etcdserverpb::Auth::NewStub(channel);
}

// One stream; with a login, it goes with the login's token, and once more
// with a new token when etcd refused that one.
StreamEnd Watcher::Loop::OpenStream(bool* established) {
  if (session == nullptr) return OpenStreamWith("", established);
  const Session::Authenticate authenticate = [this](const etcdserverpb::AuthenticateRequest& request,
                                                     etcdserverpb::AuthenticateResponse* response) {
    return Authenticate(request, response);
  };
  base::Result<std::string> token = session->Token(authenticate);
  if (!token.ok()) return LoginFailed(token.error());
  StreamEnd end = OpenStreamWith(*token, established);
  if (!end.token_refused) return end;
  token = session->Renew(*token, authenticate);
  if (!token.ok()) return LoginFailed(token.error());
  return OpenStreamWith(*token, established);
}

// A login that Stop cancelled is no failure.
StreamEnd Watcher::Loop::LoginFailed(std::string error) {
  return Stopping() ? StreamEnd::Stopped() : StreamEnd::Failed(std::move(error));
}

// Like the stream, it does not wait for a connection: an unreachable etcd
// fails it at once, and the watcher tries again after its pause.
Outcome Watcher::Loop::Authenticate(const etcdserverpb::AuthenticateRequest& request,
                                    etcdserverpb::AuthenticateResponse* response) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kAuthenticateTimeout);
  if (!Register(&context)) return {grpc::Status::CANCELLED, "the watcher stops"};
  grpc::Status status = auth->Authenticate(&context, request, response);
  Unregister();
  return {status, status.ok() ? std::string() : ErrorText(status)};
}

StreamEnd Watcher::Loop::OpenStreamWith(const std::string& token, bool* established) {
  grpc::ClientContext context;
  // etcd then ends the stream when its member loses the cluster's leader,
  // instead of keeping it open without changes.
  context.AddMetadata("hasleader", "true");
  AddToken(context, token);
  if (!Register(&context)) return StreamEnd::Stopped();
  std::unique_ptr<Stream> stream = stub->Watch(&context);
  StreamEnd end = Follow(*stream, established);
  if (end.open) context.TryCancel();
  grpc::Status status = stream->Finish();
  if (Unregister()) return StreamEnd::Stopped();
  if (end.kind == StreamEnd::Kind::kBroken && end.error.empty()) {
    end.error = status.ok() ? "etcd closed the watch stream" : ErrorText(status);
  }
  return end;
}

// Reads the stream until it breaks or its watch is cancelled.
StreamEnd Watcher::Loop::Follow(Stream& stream, bool* established) {
  if (!stream.Write(CreateRequest(prefix, next_revision))) return StreamEnd::Closed();
  etcdserverpb::WatchResponse response;
  while (stream.Read(&response)) {
    if (response.compact_revision() != 0) {
      return StreamEnd::Compacted(response.compact_revision());
    }
    if (response.canceled()) {
      return StreamEnd::Canceled(response.cancel_reason());
    }
    if (response.created()) Established(response, established);
    if (response.events_size() > 0) Deliver(response);
  }
  return StreamEnd::Closed();
}

void Watcher::Loop::Established(const etcdserverpb::WatchResponse& created, bool* established) {
  *established = true;
  // A watch from "now" goes on after the revision etcd took it at.
  if (next_revision == 0) next_revision = created.header().revision() + 1;
  if (!lost) return;
  lost = false;
  callback(StateUpdate(WatchUpdate::Kind::kBack));
}

void Watcher::Loop::Deliver(etcdserverpb::WatchResponse& response) {
  WatchUpdate update;
  update.events.reserve(static_cast<size_t>(response.events_size()));
  for (etcdserverpb::Event& event : *response.mutable_events()) update.events.push_back(EventOf(event));
  next_revision = update.events.back().mod_revision + 1;
  callback(update);
}

bool Watcher::Loop::Register(grpc::ClientContext* context) {
  base::MutexLock lock(&mu);
  if (stopping) return false;
  open_stream = context;
  return true;
}

// True when Stop was asked for meanwhile.
bool Watcher::Loop::Unregister() {
  base::MutexLock lock(&mu);
  open_stream = nullptr;
  return stopping;
}

bool Watcher::Loop::Stopping() {
  base::MutexLock lock(&mu);
  return stopping;
}

// False when Stop ended the pause.
bool Watcher::Loop::Pause(milliseconds pause) {
  base::MutexLock lock(&mu);
  return !stop_cv.WaitFor(mu, pause, [this]() REQUIRES(mu) { return stopping; });
}

void Watcher::Loop::RequestStop() {
  base::MutexLock lock(&mu);
  stopping = true;
  // A stream blocked in a read ends at once.
  if (open_stream != nullptr) open_stream->TryCancel();
  stop_cv.SignalAll();
}

Watcher::Watcher(Client& client, std::string prefix, int64_t start_revision, WatchCallback callback,
                 WatchOptions options)
    : loop_(std::make_unique<Loop>(*client.impl_, std::move(prefix), start_revision, std::move(callback), options)),
      thread_([loop = loop_.get()] { loop->Run(); }) {}

Watcher::~Watcher() { Stop(); }

void Watcher::Stop() {
  loop_->RequestStop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace orvenna::etcd
