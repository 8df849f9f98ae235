# The real program in a real X window (Xvfb), in each language: several starts
# on the demo token, each closed its own way (Esc, the Exit button from the
# keyboard, the window manager's close request), each ending with status 0.
if(NOT TARGET ordavik)
  return()
endif()
find_package(X11 REQUIRED)
# Sends the close request a window manager sends (there is none under Xvfb).
add_executable(ordavik_x11_close ${CMAKE_CURRENT_LIST_DIR}/support/x11_close.cpp)
target_link_libraries(ordavik_x11_close PRIVATE X11::X11)
foreach(lang en ru)
  if(lang STREQUAL "ru")
    set(locale ru_RU.UTF-8)
  else()
    set(locale en_US.UTF-8)
  endif()
  add_test(NAME xvfb_real_window_${lang}
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/xvfb_run_test.sh
      $<TARGET_FILE:ordavik> $<TARGET_FILE:ordavik_demo_token>
      ${CMAKE_BINARY_DIR}/screenshots/dialog-${lang}.png ${locale}
      $<TARGET_FILE:ordavik_x11_close>)
  set_tests_properties(xvfb_real_window_${lang} PROPERTIES
    TIMEOUT 180
    ENVIRONMENT "${ORDAVIK_TEST_ENV}")
endforeach()
