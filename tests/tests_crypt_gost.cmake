# GOST R 34.10 key pairs, run twice: with an OpenSSL configuration that loads
# the GOST engine and with none, since the key store's answers must not
# depend on what the machine's OpenSSL loads.
add_executable(test_crypt_gost ${CMAKE_CURRENT_SOURCE_DIR}/crypt_gost_test.cpp)
target_link_libraries(test_crypt_gost PRIVATE ordavik_crypt ordavik_testkit PkgConfig::P11KIT
  OpenSSL::Crypto GTest::gtest GTest::gtest_main)
target_compile_definitions(test_crypt_gost PRIVATE
  ORDAVIK_GOST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/data/gost")
gtest_discover_tests(test_crypt_gost
  TEST_PREFIX "no_engine."
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT "${ORDAVIK_TEST_ENV};OPENSSL_CONF=/dev/null" TIMEOUT 300)
gtest_discover_tests(test_crypt_gost
  TEST_PREFIX "gost_engine."
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT
    "${ORDAVIK_TEST_ENV};OPENSSL_CONF=${CMAKE_CURRENT_SOURCE_DIR}/data/gost/engine.cnf;ORDAVIK_EXPECT_GOST_ENGINE=1"
  TIMEOUT 300)
