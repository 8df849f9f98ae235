# libFuzzer target for certificate decoding and key comparison (clang only).
# The decoder's source is compiled into the target itself so that libFuzzer's
# coverage instrumentation reaches it; the rest of the key-store layer comes
# from the library uninstrumented.
if(ORDAVIK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORDAVIK_FUZZ needs clang (libFuzzer)")
  endif()
  add_executable(cert_fuzz
    ${CMAKE_CURRENT_LIST_DIR}/fuzz/cert_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/platform/crypt/certificate.cpp)
  target_compile_options(cert_fuzz PRIVATE
    -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(cert_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(cert_fuzz PRIVATE ordavik_crypt ordavik_win32 PkgConfig::P11KIT
    OpenSSL::Crypto)
endif()
