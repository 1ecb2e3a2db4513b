#include "transfer/kernel/manager.h"

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "platform/log.h"
#include "transfer/kernel/reading_message.h"

namespace orvenna::kernel {
namespace {

using namespace std::chrono_literals;

// How often the manager looks whether a test has ended its context.
constexpr auto kContextCheckPeriod = 100ms;

// Created before main and never destroyed, so read loops still running
// while the process exits never meet a destroyed object.
platform::WaitGroup& readLoops = *new platform::WaitGroup();

// The read loop's thread is detached: nothing joins it, so the count is
// what tells that it has ended. The consumer reference is released inside
// ReadingMessage, before the count-down, so the thread touches nothing of
// the consumer's after it.
void StartReadLoop(const platform::Context& ctx, std::shared_ptr<customer::Customer> c) {
  readLoops.Add(1);
  std::thread([&ctx, c = std::move(c)]() mutable {
    ReadingMessage(ctx, std::move(c));
    readLoops.Done();
  }).detach();
}

void StopCustomer(const std::string& topic) {
  auto [c, ok] = customer::getCustomer(topic);
  if (ok) {
    c->Exit();
  } else {
    platform::Logf(" Customer %s unstall Failed ", topic.c_str());
  }
  closeWg.Done();
}

}  // namespace

platform::Chan<std::shared_ptr<customer::Customer>>& Start =
    *new platform::Chan<std::shared_ptr<customer::Customer>>(0);
platform::Chan<std::string>& Close = *new platform::Chan<std::string>(0);
platform::WaitGroup& closeWg = *new platform::WaitGroup();

std::vector<std::string> getRegisterTopics() {
  std::vector<std::string> topics;
  std::lock_guard<std::mutex> lock(customer::mu);
  topics.reserve(customer::CustomerManger.size());
  for (const auto& entry : customer::CustomerManger) topics.push_back(entry.first);
  return topics;
}

void manageCustomers(const platform::Context& ctx) {
  while (!ctx.Done()) {
    platform::SelectUntil(
        platform::Clock::now() + kContextCheckPeriod,
        platform::Recv(Start,
                       [&ctx](std::optional<std::shared_ptr<customer::Customer>> c) {
                         if (!c || !*c) return;
                         customer::registerManger(*c);
                         StartReadLoop(ctx, std::move(*c));
                       }),
        platform::Recv(Close, [](std::optional<std::string> topic) {
          if (topic) StopCustomer(*topic);
        }));
  }
}

bool WaitReadLoopsEnded(platform::Clock::duration timeout) { return readLoops.WaitFor(timeout); }

}  // namespace orvenna::kernel
