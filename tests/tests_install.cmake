# What `cmake --install --strip` puts on a machine: a desktop entry the
# desktop's validator accepts, the icon theme's PNGs at their sizes and the
# drawing, a stripped executable that still carries its version block.
#
# The version block expected is worked out here from res/version.h and the
# project's version, apart from the C++ that builds it, so the two must agree.
file(STRINGS ${CMAKE_SOURCE_DIR}/res/version.h version_lines ENCODING UTF-8
     REGEX "^#define ORDAVIK_[A-Z_]+ u\"")
foreach(line ${version_lines})
  string(REGEX MATCH "^#define (ORDAVIK_[A-Z_]+) u\"(.*)\"$" _ "${line}")
  set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()
foreach(key ORDAVIK_FILE_DESCRIPTION_EN ORDAVIK_FILE_DESCRIPTION_RU ORDAVIK_PRODUCT_NAME
            ORDAVIK_COMPANY_NAME ORDAVIK_COPYRIGHT)
  if(NOT DEFINED ${key})
    message(FATAL_ERROR "res/version.h defines no ${key}")
  endif()
endforeach()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/expected_version_block.txt
  "FileVersion=${PROJECT_VERSION}\n"
  "ProductVersion=${PROJECT_VERSION}\n"
  "FileDescription=${ORDAVIK_FILE_DESCRIPTION_EN}\n"
  "FileDescription[ru]=${ORDAVIK_FILE_DESCRIPTION_RU}\n"
  "ProductName=${ORDAVIK_PRODUCT_NAME}\n"
  "CompanyName=${ORDAVIK_COMPANY_NAME}\n"
  "LegalCopyright=${ORDAVIK_COPYRIGHT}\n")

add_test(NAME install_layout
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install_test.sh ${CMAKE_BINARY_DIR}
          ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/expected_version_block.txt)
set_tests_properties(install_layout PROPERTIES TIMEOUT 120)
