/*
 * Runs the manager's loop: each consumer received on Start gets a registry entry and a read loop
 * thread, and each topic received on Close is turned into an Exit call. Every request taken is
 * answered by one count-down, on startWg or closeWg.
 */
#include "transfer/kernel/manager.h"

#include <chrono>
#include <optional>
#include <utility>

#include "platform/log.h"
#include "transfer/kernel/reading_message.h"

namespace orvenna::kernel {
namespace {

using namespace std::chrono_literals;

// How often the manager looks whether a test has ended its context.
constexpr auto kContextCheckPeriod = 100ms;

void StopCustomer(Manager& m, const std::string& topic) {
  auto [c, ok] = customer::getCustomer(topic);
  if (ok) {
    c->Exit();
  } else {
    platform::Logf(" Customer %s unstall Failed ", topic.c_str());
  }
  // Reached for an unknown topic too, or whoever waits on closeWg would hang. It tells that the
  // stop was requested, not that the loop has ended.
  m.closeWg.Done();
}

}  // namespace

Manager::~Manager() {
  platform::MutexLock lock(&mu_);
  for (std::thread& loop : loops_) loop.join();
}

void Manager::StartReadLoop(const platform::Context& ctx, std::shared_ptr<customer::Customer> c) {
  customer::registerManger(c);
  // Both counts rise before the thread exists, so its count-downs cannot come first.
  running_.Add(1);
  reading_.Add(1);
  platform::MutexLock lock(&mu_);
  loops_.emplace_back([this, &ctx, c = std::move(c)]() mutable {
    ReadingMessage(ctx, std::move(c), [this] { reading_.Done(); });
    running_.Done();
  });
}

std::vector<std::string> getRegisterTopics() { return customer::RegisteredTopics(); }

void manageCustomers(const platform::Context& ctx, Manager& m) {
  while (!ctx.Done()) {
    // The optional tells a round that timed out from a null consumer, which starts no loop but
    // still counts down startWg.
    std::optional<std::shared_ptr<customer::Customer>> started;
    std::optional<std::string> closed;
    platform::SelectUntil(
        platform::Clock::now() + kContextCheckPeriod,
        platform::Recv(m.Start, [&](auto c) { started = std::move(c); }),
        platform::Recv(m.Close, [&](auto topic) { closed = std::move(topic); }));
    if (started) {
      if (*started) m.StartReadLoop(ctx, std::move(*started));
      m.startWg.Done();
    }
    if (closed) StopCustomer(m, *closed);
  }
}

}  // namespace orvenna::kernel
