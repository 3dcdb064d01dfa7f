# SPDX-License-Identifier: MIT
# Install rules, the CMake package and the pkg-config file.
#
# One component per Debian package (scripts/package.sh builds them):
#   lib    libtrelvo.so                     -> libtrelvo
#   dev    header, CMake package, trelvo.pc,
#          man page trelvo(3) and its links -> libtrelvo-dev
#   tools  trelvo-cat (tools/)              -> trelvo-tools
# A plain `cmake --install` (a sysroot, DESTDIR staging) installs them all.

# A parent project that builds trelvo with add_subdirectory usually ships the
# library with its own programs, so installing stays on by default there too.
option(TRELVO_INSTALL "Generate the install rules" ON)
if(NOT TRELVO_INSTALL)
  return()
endif()

include(CMakePackageConfigHelpers)

set(TRELVO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/trelvo)
set(TRELVO_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS trelvo EXPORT trelvoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib)
# Installed by root straight into this machine (no DESTDIR staging, not a
# cross build), the library is loadable at once: the loader's cache is
# refreshed, as the package's ldconfig trigger does, so that a program
# linked with `pkg-config --libs trelvo` runs from /usr/local without
# LD_LIBRARY_PATH.
if(NOT CMAKE_CROSSCOMPILING)
  install(CODE [[
    if("$ENV{DESTDIR}" STREQUAL "")
      execute_process(COMMAND id -u OUTPUT_VARIABLE trelvo_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
      find_program(trelvo_ldconfig ldconfig PATHS /sbin /usr/sbin NO_DEFAULT_PATH)
      if(trelvo_uid STREQUAL "0" AND trelvo_ldconfig)
        message(STATUS "Running: ${trelvo_ldconfig}")
        execute_process(COMMAND ${trelvo_ldconfig} RESULT_VARIABLE trelvo_ldconfig_result)
        if(NOT trelvo_ldconfig_result EQUAL 0)
          message(WARNING "ldconfig failed (${trelvo_ldconfig_result}): programs may not find libtrelvo.so until it runs")
        endif()
      endif()
    endif()
  ]] COMPONENT lib)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/trelvo.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# The exported target locates itself relative to trelvoTargets.cmake, so the
# package works wherever the tree ends up (a sysroot, a DESTDIR copy).
install(EXPORT trelvoTargets NAMESPACE trelvo::
  DESTINATION ${TRELVO_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/trelvoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/trelvoConfig.cmake
  INSTALL_DESTINATION ${TRELVO_CMAKE_DIR}
  NO_SET_AND_CHECK_MACRO)
# Not ARCH_INDEPENDENT: the pointer size check keeps a 64-bit copy from being
# picked up by a 32-bit ARM build.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/trelvoConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/trelvoConfig.cmake ${PROJECT_BINARY_DIR}/trelvoConfigVersion.cmake
  DESTINATION ${TRELVO_CMAKE_DIR} COMPONENT dev)

# pkg-config: written at install time with the prefix the files are installed
# under (`cmake --install --prefix` may differ from the configured one);
# libdir and includedir under ${prefix} when they are relative, so that
# `pkg-config --define-prefix` and PKG_CONFIG_SYSROOT_DIR both work.  With a
# staging prefix the files are staged for a device, which sees them under the
# configured prefix.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(TRELVO_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(TRELVO_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
if(CMAKE_STAGING_PREFIX)
  set(TRELVO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  set(TRELVO_PC_PREFIX "@TRELVO_PC_PREFIX@")  # filled in at install time
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/trelvo.pc.in ${PROJECT_BINARY_DIR}/trelvo.pc.in @ONLY)
install(CODE "
  set(TRELVO_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/trelvo.pc.in\" \"${PROJECT_BINARY_DIR}/install/trelvo.pc\" @ONLY)
  " COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/install/trelvo.pc DESTINATION ${TRELVO_PKGCONFIG_DIR} COMPONENT dev)

# The man page, compressed as Debian installs man pages (-n: no name or time
# stamp, so both architectures ship the same bytes), and a link to it for each
# function, so that `man trelvo_call` finds it.
set(trelvo_man ${PROJECT_SOURCE_DIR}/docs/trelvo.3)
if(EXISTS ${trelvo_man})
  set(trelvo_man_suffix "")
  find_program(TRELVO_GZIP gzip)
  if(TRELVO_GZIP)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/trelvo.3.gz
      COMMAND ${TRELVO_GZIP} -9 -n -c ${trelvo_man} > ${PROJECT_BINARY_DIR}/trelvo.3.gz
      DEPENDS ${trelvo_man} VERBATIM)
    add_custom_target(trelvo_man ALL DEPENDS ${PROJECT_BINARY_DIR}/trelvo.3.gz)
    set(trelvo_man ${PROJECT_BINARY_DIR}/trelvo.3.gz)
    set(trelvo_man_suffix .gz)
  endif()
  install(FILES ${trelvo_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
  set(trelvo_man_links "")
  foreach(name trelvo_init trelvo_filesize trelvo_enable trelvo_call)
    set(link ${PROJECT_BINARY_DIR}/man-links/${name}.3${trelvo_man_suffix})
    file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man-links)
    file(CREATE_LINK trelvo.3${trelvo_man_suffix} ${link} SYMBOLIC)
    list(APPEND trelvo_man_links ${link})
  endforeach()
  install(FILES ${trelvo_man_links} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
endif()
