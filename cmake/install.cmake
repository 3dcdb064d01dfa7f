# SPDX-License-Identifier: MIT
# Install rules, the CMake package, the pkg-config file and the Debian packages.
#
# Two components, one per Debian package:
#   lib  libtrelvo.so                     -> libtrelvo
#   dev  header, CMake package, trelvo.pc,
#        man page trelvo(3)               -> libtrelvo-dev
# A plain `cmake --install` (a sysroot, DESTDIR staging) installs both.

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

# pkg-config: paths under ${prefix} when they are relative, so that
# `pkg-config --define-prefix` and PKG_CONFIG_SYSROOT_DIR both work.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(TRELVO_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(TRELVO_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/trelvo.pc.in ${PROJECT_BINARY_DIR}/trelvo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/trelvo.pc DESTINATION ${TRELVO_PKGCONFIG_DIR} COMPONENT dev)

# The man page, compressed as Debian installs man pages (-n: no name or time
# stamp, so both architectures ship the same bytes).
set(trelvo_man ${PROJECT_SOURCE_DIR}/docs/trelvo.3)
if(EXISTS ${trelvo_man})
  find_program(TRELVO_GZIP gzip)
  if(TRELVO_GZIP)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/trelvo.3.gz
      COMMAND ${TRELVO_GZIP} -9 -n -c ${trelvo_man} > ${PROJECT_BINARY_DIR}/trelvo.3.gz
      DEPENDS ${trelvo_man} VERBATIM)
    add_custom_target(trelvo_man ALL DEPENDS ${PROJECT_BINARY_DIR}/trelvo.3.gz)
    set(trelvo_man ${PROJECT_BINARY_DIR}/trelvo.3.gz)
  endif()
  install(FILES ${trelvo_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
endif()

# Packaging belongs to the top-level project; an embedding project keeps its
# own CPack settings.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trelvo)
set(CPACK_PACKAGE_VENDOR "trelvo")
set(CPACK_PACKAGE_CONTACT "trelvo maintainers <maintainers@users.noreply.c-seed-68b00878.example>")
set(CPACK_STRIP_FILES ON)
# The packaged files go where trelvo.pc and GNUInstallDirs put them.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_COMPONENTS_ALL lib dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

# The package's architecture is the compiler's target, also when cross
# compiling (dpkg --print-architecture, CPack's fallback, names the host).
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  find_program(TRELVO_DPKG_ARCHITECTURE dpkg-architecture)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine
    OUTPUT_VARIABLE trelvo_triple OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(TRELVO_DPKG_ARCHITECTURE AND trelvo_triple)
    execute_process(COMMAND ${TRELVO_DPKG_ARCHITECTURE} -t ${trelvo_triple} -qDEB_HOST_ARCH
      OUTPUT_VARIABLE trelvo_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(trelvo_deb_arch)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${trelvo_deb_arch})
  elseif(CMAKE_CROSSCOMPILING)
    message(WARNING "No Debian architecture known for ${trelvo_triple}: "
      "set CPACK_DEBIAN_PACKAGE_ARCHITECTURE before packaging")
  endif()
endif()

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libtrelvo)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_LIB_DESCRIPTION "time-stamped diagnostic records in /tmp, rotated by size
libtrelvo.so writes records from C and C++ programs to
/tmp/trelvo_pid<PID>_tid<TID>.2.txt and keeps one older generation in .1.txt.
It needs only the C library at run time.")
# ldconfig refreshes its cache for the new library, as for any shared library.
file(WRITE ${PROJECT_BINARY_DIR}/cpack-lib/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/cpack-lib/triggers)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtrelvo-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libtrelvo (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION "development files for libtrelvo
The header trelvo.h, the CMake package (find_package(trelvo), target
trelvo::trelvo), the pkg-config file trelvo.pc and the manual page trelvo(3).")

# The C library version the package needs is read from the symbol versions the
# built library references, at packaging time: dpkg-shlibdeps cannot do it for
# a cross build, as the target's libc6 is no installed package here.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/trelvoCPackOptions.cmake)
string(CONFIGURE [[
execute_process(COMMAND "@CMAKE_OBJDUMP@" -T "$<TARGET_FILE:trelvo>"
  OUTPUT_VARIABLE trelvo_dynsyms RESULT_VARIABLE trelvo_rc)
if(NOT trelvo_rc EQUAL 0)
  message(FATAL_ERROR "objdump -T failed on $<TARGET_FILE:trelvo>")
endif()
string(REGEX MATCHALL "GLIBC_[0-9]+\\.[0-9]+(\\.[0-9]+)?" trelvo_nodes "${trelvo_dynsyms}")
set(trelvo_glibc 0)
foreach(node IN LISTS trelvo_nodes)
  string(REPLACE "GLIBC_" "" v "${node}")
  if(v VERSION_GREATER trelvo_glibc)
    set(trelvo_glibc ${v})
  endif()
endforeach()
if(trelvo_glibc VERSION_EQUAL 0)
  set(CPACK_DEBIAN_LIB_PACKAGE_DEPENDS "libc6")
else()
  set(CPACK_DEBIAN_LIB_PACKAGE_DEPENDS "libc6 (>= ${trelvo_glibc})")
endif()
]] trelvo_cpack_options @ONLY)
# @CMAKE_OBJDUMP@ is filled in above, the library's path by file(GENERATE).
file(GENERATE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} CONTENT "${trelvo_cpack_options}")

include(CPack)
