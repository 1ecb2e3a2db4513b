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

# orvenna_test(NAME SOURCES ... LIBS ... [CONCURRENT] [INTEGRATION] [TIMEOUT s])
# One ctest test per binary. Under ThreadSanitizer only CONCURRENT tests are
# built: they are the ones with threads of their own worth checking.
function(orvenna_test name)
  cmake_parse_arguments(T "CONCURRENT;INTEGRATION" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(ORVENNA_SANITIZE STREQUAL "thread" AND NOT T_CONCURRENT)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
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
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "ORVENNA_BUILD_DIR=${PROJECT_BINARY_DIR};ORVENNA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
