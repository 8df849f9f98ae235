# The key-store layer's listing calls against real SoftHSM2 tokens.
ordavik_add_test(test_crypt_list
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/crypt_list_test.cpp
  LIBS ordavik_crypt ordavik_testkit PkgConfig::P11KIT)
