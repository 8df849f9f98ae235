# ordavik_add_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable whose cases CTest discovers at test time (a build
# never runs test code), with the environment every test needs: Qt's
# offscreen platform, sanitizer settings, no display.
include(GoogleTest)

set(ORDAVIK_TEST_ENV
  "QT_QPA_PLATFORM=offscreen"
  "DISPLAY="
  "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0"
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
)

function(ordavik_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "${ORDAVIK_TEST_ENV}" TIMEOUT 300)
endfunction()
