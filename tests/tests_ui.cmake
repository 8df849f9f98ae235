# The toolkit layer over Qt Widgets and the program's resources.
find_package(Qt6 REQUIRED COMPONENTS Test)
ordavik_add_test(test_ui
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ui_test.cpp
  LIBS ordavik_ui ordavik_res Qt6::Test)
target_compile_definitions(test_ui PRIVATE ORDAVIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  ORDAVIK_ICON_DIR="${ORDAVIK_ICON_DIR}"
  ORDAVIK_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
