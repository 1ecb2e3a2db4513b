# Helpers shared by every CMakeLists of the project.

# orvenna_library(NAME [DIR dir] DEPS ...): a static library of every .cc file
# in the calling folder, with src/ on the include path.
function(orvenna_library name)
  cmake_parse_arguments(L "" "" "DEPS;SOURCES" ${ARGN})
  if(NOT L_SOURCES)
    file(GLOB L_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  endif()
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${L_DEPS} Threads::Threads)
endfunction()

# orvenna_test(NAME SOURCES ... LIBS ... [CONCURRENT] [INTEGRATION] [TIMEOUT s]
#              [SHARDS n])
# One ctest test per binary, or with SHARDS the binary's tests dealt out to
# n ctest tests NAME_1..NAME_n (GoogleTest's sharding), so that a binary of
# long tests runs side by side with itself. Under ThreadSanitizer only
# CONCURRENT tests are built: they are the ones with threads of their own
# worth checking.
function(orvenna_test name)
  cmake_parse_arguments(T "CONCURRENT;INTEGRATION" "TIMEOUT;SHARDS" "SOURCES;LIBS" ${ARGN})
  if(ORVENNA_SANITIZE STREQUAL "thread" AND NOT T_CONCURRENT)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  set(tests ${name})
  if(T_SHARDS GREATER 1)
    set(tests "")
    foreach(i RANGE 1 ${T_SHARDS})
      add_test(NAME ${name}_${i} COMMAND ${name})
      math(EXPR index "${i} - 1")
      set_property(TEST ${name}_${i} PROPERTY ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS}" "GTEST_SHARD_INDEX=${index}")
      list(APPEND tests ${name}_${i})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set(labels unit)
  if(T_INTEGRATION)
    set(labels integration)
  endif()
  if(T_CONCURRENT)
    list(APPEND labels concurrent)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${tests} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT})
  set_property(TEST ${tests} APPEND PROPERTY ENVIRONMENT
    "ORVENNA_BUILD_DIR=${PROJECT_BINARY_DIR}" "ORVENNA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
