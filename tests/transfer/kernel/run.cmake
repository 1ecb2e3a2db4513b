# The service's start-up and shutdown without a child process, against the
# Kafka mock cluster and the local bulk endpoint.
orvenna_test(service_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/service_test.cc
  LIBS orvenna_kernel orvenna_test_kafka orvenna_test_bulk CONCURRENT INTEGRATION TIMEOUT 240)
orvenna_test(at_least_once_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/at_least_once_test.cc
  LIBS orvenna_kernel orvenna_test_kafka orvenna_test_bulk CONCURRENT INTEGRATION TIMEOUT 240)
# The run's fatal stops at start-up, in child processes.
orvenna_test(run_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/run_test.cc LIBS orvenna_kernel)
