# The key-store layer's write path: certificate decoding, key comparison,
# public-key export and storing a certificate on real SoftHSM2 tokens.
ordavik_add_test(test_crypt_write
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/crypt_write_test.cpp
  LIBS ordavik_crypt ordavik_testkit PkgConfig::P11KIT OpenSSL::Crypto)
