# SPDX-License-Identifier: Apache-2.0
# The Debian changelog kept in the tree names the version the project builds:
# its newest entry is project(VERSION) with a Debian revision (the source
# package is 3.0 (quilt), its upstream tarball the tree without debian/), and
# the AppStream metadata's newest release is that version on that entry's day.
# dpkg-parsechangelog reads it as dpkg-buildpackage does.
#
#   cmake -DCHANGELOG=<debian/changelog> -DVERSION=<project version>
#         -DMETAINFO=<metainfo.xml> -P changelog_version.cmake
foreach(var CHANGELOG VERSION METAINFO)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "changelog_version.cmake: -D${var}=... is required")
  endif()
endforeach()
if(NOT EXISTS "${CHANGELOG}")
  message(FATAL_ERROR "FAIL: no ${CHANGELOG}")
endif()

execute_process(
  COMMAND dpkg-parsechangelog -l "${CHANGELOG}" -S Version
  OUTPUT_VARIABLE changelog_version
  ERROR_VARIABLE parse_error
  RESULT_VARIABLE parse_status
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT parse_status EQUAL 0)
  message(FATAL_ERROR "FAIL: dpkg-parsechangelog cannot read ${CHANGELOG}: ${parse_error}")
endif()
if(NOT changelog_version MATCHES "^([^-]+)-([0-9][0-9A-Za-z.+~]*)$")
  message(FATAL_ERROR
    "FAIL: debian/changelog's newest version ${changelog_version} is not <upstream>-<revision>")
endif()
set(upstream "${CMAKE_MATCH_1}")
if(NOT upstream STREQUAL VERSION)
  message(FATAL_ERROR
    "FAIL: debian/changelog's newest entry is ${changelog_version}, "
    "CMakeLists.txt's project(VERSION) is ${VERSION}; add a changelog entry for ${VERSION}-1")
endif()

execute_process(
  COMMAND dpkg-parsechangelog -l "${CHANGELOG}" -S Date
  OUTPUT_VARIABLE changelog_date
  OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(
  COMMAND date -u -d "${changelog_date}" +%Y-%m-%d
  OUTPUT_VARIABLE changelog_day
  RESULT_VARIABLE date_status
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT date_status EQUAL 0)
  message(FATAL_ERROR "FAIL: debian/changelog's newest date '${changelog_date}' does not parse")
endif()
file(READ "${METAINFO}" metainfo)
# The first <release> is the newest, as AppStream orders them.
if(NOT metainfo MATCHES "<release[ \t\r\n]+version=\"([^\"]+)\"[ \t\r\n]+date=\"([^\"]+)\"")
  message(FATAL_ERROR "FAIL: ${METAINFO} has no <release version=... date=...>")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL upstream OR NOT CMAKE_MATCH_2 STREQUAL changelog_day)
  message(FATAL_ERROR
    "FAIL: the metainfo's newest release is ${CMAKE_MATCH_1} of ${CMAKE_MATCH_2}, "
    "debian/changelog's newest entry ${upstream} of ${changelog_day}")
endif()

message(STATUS "debian/changelog: ${changelog_version} of ${changelog_day}, as CMakeLists.txt "
               "and the metainfo")
