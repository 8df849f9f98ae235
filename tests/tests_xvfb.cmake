# The real program in a real X window (Xvfb), in each language.
if(NOT TARGET ordavik)
  return()
endif()
foreach(lang en ru)
  if(lang STREQUAL "ru")
    set(locale ru_RU.UTF-8)
  else()
    set(locale en_US.UTF-8)
  endif()
  add_test(NAME xvfb_real_window_${lang}
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/xvfb_run_test.sh
      $<TARGET_FILE:ordavik> $<TARGET_FILE:ordavik_demo_token>
      ${CMAKE_BINARY_DIR}/screenshots/dialog-${lang}.png ${locale})
  set_tests_properties(xvfb_real_window_${lang} PROPERTIES
    TIMEOUT 120
    ENVIRONMENT "${ORDAVIK_TEST_ENV}")
endforeach()
