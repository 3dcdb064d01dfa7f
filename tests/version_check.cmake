# SPDX-License-Identifier: MIT
# The version where it is written by hand, against the project's: the footer
# of each man page (.TH's fourth field, "trelvo X.Y.Z") and the newest entry
# of debian/changelog.  Run with -DVERSION=<project version> -DSOURCE=<tree>.
set(failed "")
foreach(page docs/trelvo.3 docs/trelvo-cat.1)
  file(STRINGS ${SOURCE}/${page} th REGEX "^\\.TH ")
  if(NOT th MATCHES "^\\.TH [^ ]+ [0-9] [^ ]+ \"trelvo ([^\"]*)\"")
    list(APPEND failed "${page}: no \"trelvo VERSION\" in the footer: ${th}")
  elseif(NOT CMAKE_MATCH_1 STREQUAL VERSION)
    list(APPEND failed "${page}: footer says ${CMAKE_MATCH_1}")
  endif()
endforeach()
file(STRINGS ${SOURCE}/debian/changelog entry LIMIT_COUNT 1)
if(NOT entry MATCHES "^trelvo \\(${VERSION}(-[^)]*)?\\) ")
  list(APPEND failed "debian/changelog: ${entry}")
endif()
if(failed)
  list(JOIN failed "\n" failed)
  message(FATAL_ERROR "not version ${VERSION}:\n${failed}")
endif()
message(STATUS "man page footers and debian/changelog: version ${VERSION}")
