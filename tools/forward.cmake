# SPDX-License-Identifier: MIT
# The forwarder's parts, as a library that trelvo-cat and the tests link.
add_library(trelvo_forward STATIC
  ${CMAKE_CURRENT_LIST_DIR}/forward.cpp
  ${CMAKE_CURRENT_LIST_DIR}/forward_collector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/forward_relp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/forward_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/forward_syslog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/forward_tcp.cpp)
target_include_directories(trelvo_forward PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(trelvo_forward PUBLIC trelvo_reader)
target_compile_options(trelvo_forward PRIVATE ${TRELVO_WARNINGS} $<$<NOT:$<CONFIG:Debug>>:-O2>)
