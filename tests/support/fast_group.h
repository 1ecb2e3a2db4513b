// FastGroup: reader options with short group and fetch timings, for readers
// against the Kafka mock cluster (tests/support/kafka_mock.h). Pure values;
// any thread may call it.
#ifndef ORVENNA_TESTS_SUPPORT_FAST_GROUP_H_
#define ORVENNA_TESTS_SUPPORT_FAST_GROUP_H_

#include "kafka/reader.h"
#include "settings/settings.h"

namespace orvenna::test {

// The mock coordinator waits the session time-out (less a second) for
// members to rejoin, and the mock broker holds an empty fetch for the whole
// fetch wait, even when data arrives meanwhile: both are kept short. The
// rest is the delivery mode's.
inline kafka::ReaderOptions FastGroup(settings::Delivery delivery = settings::Delivery::kAtMostOnce) {
  kafka::ReaderOptions options = kafka::ReaderOptions::For(delivery);
  options.heartbeat_interval_ms = 500;
  options.session_timeout_ms = 6000;
  options.rebalance_timeout_ms = 6000;
  options.fetch_wait_ms = 100;
  return options;
}

}  // namespace orvenna::test

#endif  // ORVENNA_TESTS_SUPPORT_FAST_GROUP_H_
