# The read loop and the consumer manager, against the Kafka mock cluster.
# Both run threads of their own, so they also run under ThreadSanitizer.
set(KT ${CMAKE_CURRENT_SOURCE_DIR})
orvenna_test(reading_message_test SOURCES ${KT}/reading_message_test.cc
  LIBS orvenna_consumers orvenna_test_kafka CONCURRENT INTEGRATION TIMEOUT 240)
orvenna_test(manager_test SOURCES ${KT}/manager_test.cc
  LIBS orvenna_consumers orvenna_test_kafka CONCURRENT INTEGRATION TIMEOUT 240)
