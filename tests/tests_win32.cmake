ordavik_add_test(test_win32
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/win32_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32_file_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32_text_test.cpp
  LIBS ordavik_win32)
