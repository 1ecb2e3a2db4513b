# The bulk sender against the local bulk endpoint; its threads are checked
# under ThreadSanitizer too.
orvenna_test(matedate_sender_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/matedate_sender_test.cc
  LIBS orvenna_sender orvenna_test_bulk orvenna_test_process nlohmann_json::nlohmann_json CONCURRENT)
# The dead-letter file's start-up check.
orvenna_test(dead_letter_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dead_letter_test.cc
  LIBS orvenna_sender orvenna_test_process)
