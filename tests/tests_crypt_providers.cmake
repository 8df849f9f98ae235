# Providers beside a plain SoftHSM2 module: p11-kit's registry of a test's own,
# a token forwarded by `p11-kit server`, NSS's softokn, modules that do not
# start, and tokens that fail among others.
ordavik_add_test(test_crypt_providers
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/crypt_providers_test.cpp
  LIBS ordavik_crypt ordavik_testkit)
