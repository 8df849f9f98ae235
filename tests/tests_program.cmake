# The program's own dialog and write commands, on real widgets (offscreen) over
# real SoftHSM2 tokens.
find_package(Qt6 REQUIRED COMPONENTS Test)

ordavik_add_test(test_dialog
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dialog_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/program_main.cpp
  LIBS ordavik_program ordavik_testkit Qt6::Test)

ordavik_add_test(test_write
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/write_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/program_main.cpp
  LIBS ordavik_program ordavik_testkit Qt6::Test)
target_compile_definitions(test_write PRIVATE
  ORDAVIK_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")

# The dialog's key-store calls seen from between the two: failures the key
# store answers without asking a token, failures at each step of a write, and
# the key pairs probed; those calls are wrapped at link time.
ordavik_add_test(test_keystore_seam
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/keystore_seam_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/program_main.cpp
  LIBS ordavik_program ordavik_testkit Qt6::Test)
target_link_options(test_keystore_seam PRIVATE
  -Wl,--wrap=CryptEnumProvidersW -Wl,--wrap=CryptAcquireContextW -Wl,--wrap=CryptReleaseContext
  -Wl,--wrap=CryptGetUserKey -Wl,--wrap=CryptExportPublicKeyInfo)

# The provider's PIN dialog, alone and answering a write that needs a login.
ordavik_add_test(test_pin
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pin_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/program_main.cpp
  LIBS ordavik_program ordavik_testkit Qt6::Test)
