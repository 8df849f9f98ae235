# The fixtures themselves: token building, certificates, the fault module.
ordavik_add_test(test_support
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/support_test.cpp
  LIBS ordavik_testkit PkgConfig::P11KIT OpenSSL::Crypto)
