// FakeLogin: a stand-in for etcd's Auth, KV and Watch services on loopback,
// for the refusals a real etcd gives only with timing: Authenticate gives
// the tokens "token-1", "token-2", ... for the right password, and Range and
// Watch refuse the tokens the test names as etcd refuses an expired one. It
// counts what it was asked. gRPC's threads serve; the test's thread sets it
// up and reads the counts.
#ifndef ORVENNA_TESTS_ETCD_FAKE_LOGIN_H_
#define ORVENNA_TESTS_ETCD_FAKE_LOGIN_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "kv.grpc.pb.h"

namespace orvenna::test {

inline constexpr char kFakeUser[] = "orvenna";
inline constexpr char kFakePassword[] = "the right password";
// What etcd 3.4 says of a token it does not know, on a read and on a watch.
inline constexpr char kInvalidToken[] = "etcdserver: invalid auth token";
inline constexpr char kInvalidTokenStatus[] = "rpc error: code = Unauthenticated desc = etcdserver: invalid auth token";

class FakeLogin {
 public:
  struct Options {
    // Tokens Range and Watch refuse; any other is taken.
    std::set<std::string> refused{};
    // A refusal is given only once this many calls have met one (at most
    // 10 s later), so that that many threads meet the same refused token.
    int refusals_together = 1;
    // Authenticate answers only when its call is cancelled (at most 10 s).
    bool hang_authenticate = false;
  };

  explicit FakeLogin(Options options) : options_(std::move(options)), auth_(*this), kv_(*this), watch_(*this) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&auth_);
    builder.RegisterService(&kv_);
    builder.RegisterService(&watch_);
    server_ = builder.BuildAndStart();
  }
  ~FakeLogin() {
    if (server_ != nullptr) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  }

  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  bool serving() const { return server_ != nullptr && port_ != 0; }

  int authentications() const { return authentications_.load(); }
  int reads() const { return reads_.load(); }
  int watches() const { return watches_.load(); }
  int watches_taken() const { return watches_taken_.load(); }
  // Whether every Authenticate came with the right user and password.
  bool logins_right() const { return logins_right_.load(); }

 private:
  class Auth final : public etcdserverpb::Auth::Service {
   public:
    explicit Auth(FakeLogin& fake) : fake_(fake) {}
    grpc::Status Authenticate(grpc::ServerContext* context, const etcdserverpb::AuthenticateRequest* request,
                              etcdserverpb::AuthenticateResponse* response) override {
      int n = ++fake_.authentications_;
      if (request->name() != kFakeUser || request->password() != kFakePassword) fake_.logins_right_ = false;
      if (fake_.options_.hang_authenticate) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!context->IsCancelled() && std::chrono::steady_clock::now() < until) {  // bounded by `until`
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
      }
      if (request->password() != kFakePassword) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                            "etcdserver: authentication failed, invalid user ID or password");
      }
      response->set_token("token-" + std::to_string(n));
      return grpc::Status::OK;
    }

   private:
    FakeLogin& fake_;
  };

  class Kv final : public etcdserverpb::KV::Service {
   public:
    explicit Kv(FakeLogin& fake) : fake_(fake) {}
    grpc::Status Range(grpc::ServerContext* context, const etcdserverpb::RangeRequest*,
                       etcdserverpb::RangeResponse* response) override {
      ++fake_.reads_;
      if (!fake_.Takes(*context)) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, kInvalidToken);
      response->mutable_header()->set_revision(7);
      return grpc::Status::OK;
    }

   private:
    FakeLogin& fake_;
  };

  class Watches final : public etcdserverpb::Watch::Service {
   public:
    explicit Watches(FakeLogin& fake) : fake_(fake) {}
    using Stream = grpc::ServerReaderWriter<etcdserverpb::WatchResponse, etcdserverpb::WatchRequest>;
    grpc::Status Watch(grpc::ServerContext* context, Stream* stream) override {
      etcdserverpb::WatchRequest request;
      if (!stream->Read(&request)) return grpc::Status::OK;
      ++fake_.watches_;
      etcdserverpb::WatchResponse response;
      response.set_created(true);
      response.mutable_header()->set_revision(7);
      if (fake_.Takes(*context)) {
        ++fake_.watches_taken_;
      } else {
        // etcd 3.4 cancels the watch it was asked to create.
        response.set_watch_id(-1);
        response.set_canceled(true);
        response.set_cancel_reason(kInvalidTokenStatus);
      }
      stream->Write(response);
      while (stream->Read(&request)) {  // until the client ends the stream
      }
      return grpc::Status::OK;
    }

   private:
    FakeLogin& fake_;
  };

  // Whether the call's token is taken; a refusal waits for its company.
  bool Takes(grpc::ServerContext& context) {
    auto found = context.client_metadata().find("token");
    std::string token;
    if (found != context.client_metadata().end()) token.assign(found->second.data(), found->second.size());
    if (!options_.refused.contains(token)) return true;
    std::unique_lock<std::mutex> lock(mu_);
    ++refusals_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return refusals_ >= options_.refusals_together; });
    return false;
  }

  const Options options_;
  Auth auth_;
  Kv kv_;
  Watches watch_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::atomic<int> authentications_{0};
  std::atomic<int> reads_{0};
  std::atomic<int> watches_{0};
  std::atomic<int> watches_taken_{0};
  std::atomic<bool> logins_right_{true};
  std::mutex mu_;
  std::condition_variable cv_;
  int refusals_ = 0;  // guarded by mu_
};

}  // namespace orvenna::test

#endif  // ORVENNA_TESTS_ETCD_FAKE_LOGIN_H_
