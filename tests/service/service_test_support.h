// The set-up the service tests share: a Service's options for the Kafka
// mock cluster and the local bulk endpoint, with short start-up and group
// timings. Pure values; any thread may call it.
#ifndef ORVENNA_TESTS_SERVICE_SERVICE_TEST_SUPPORT_H_
#define ORVENNA_TESTS_SERVICE_SERVICE_TEST_SUPPORT_H_

#include <chrono>

#include "service/service.h"
#include "support/bulk_endpoint.h"
#include "support/fast_group.h"
#include "support/kafka_mock.h"
#include "support/log_capture.h"

namespace orvenna::test {

inline service::ServiceOptions TestServiceOptions(const KafkaMock& kafka, const BulkEndpoint& es) {
  using namespace std::chrono_literals;
  service::ServiceOptions options;
  options.brokers = kafka.BootstrapServers();
  options.bulk_size = 10;
  options.es.address = es.url();
  options.es.startup_timeout = 500ms;
  options.es.startup_pause = 50ms;
  options.reader = FastGroup();
  return options;
}

}  // namespace orvenna::test

#endif  // ORVENNA_TESTS_SERVICE_SERVICE_TEST_SUPPORT_H_
