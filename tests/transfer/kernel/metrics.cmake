# The service's metrics: families, health answer and summary line, without
# a server.
orvenna_test(metrics_set_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/metrics_set_test.cc LIBS orvenna_kernel)
# The listener's thread against the service's threads, under ThreadSanitizer
# too.
orvenna_test(service_metrics_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/service_metrics_test.cc
  LIBS orvenna_kernel orvenna_test_kafka orvenna_test_bulk orvenna_test_http CONCURRENT INTEGRATION TIMEOUT 240)
orvenna_test(sender_metrics_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sender_metrics_test.cc
  LIBS orvenna_sender orvenna_test_bulk CONCURRENT)
