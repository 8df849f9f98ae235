# Replacing a key pair's certificate safely: every failing step of a write,
# a second writer at the same time, certificates and keys that share the
# pair's CKA_ID without being its own.
ordavik_add_test(test_crypt_replace
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/crypt_replace_test.cpp
  LIBS ordavik_crypt ordavik_testkit PkgConfig::P11KIT OpenSSL::Crypto)
target_compile_definitions(test_crypt_replace PRIVATE
  ORDAVIK_TEST_WRITER="$<TARGET_FILE:ordavik_test_writer>")
add_dependencies(test_crypt_replace ordavik_test_writer)
