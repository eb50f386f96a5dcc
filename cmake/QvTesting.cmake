# One GoogleTest executable per *_test.cc file, so one broken suite never hides the others.
if(QUORVANE_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# qv_add_gtests(<component> <tests dir> LIBS <targets...>)
# Every *_test.cc below <tests dir> becomes the executable <component>_<subfolders>_<stem>, so
# suites of the same name in two components or two subfolders never collide. Suites named
# *_stress_test.cc exercise code from several threads: they carry the CTest label "stress" and
# the target qv_stress_tests builds just them (the ThreadSanitizer pass of ./test).
# The suites themselves are compiled without optimisation: the code they test comes optimised
# from its libraries, and optimising the test bodies doubled the build for nothing. They share
# one precompiled header per component (GoogleTest and the common standard headers), which
# they would otherwise parse once each.
function(qv_add_gtests component dir)
  if(NOT QUORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS "${dir}/*_test.cc")
  if(NOT test_sources)
    return()
  endif()
  set(pch ${component}_test_pch)
  add_library(${pch} OBJECT "${PROJECT_SOURCE_DIR}/cmake/empty.cc")
  target_link_libraries(${pch} PRIVATE ${ARG_LIBS} GTest::gtest)
  target_compile_options(${pch} PRIVATE -O0)
  # A precompiled header is used only with the flags it was made with: the suites and their
  # header owner both leave position independence to the compiler's default.
  set_target_properties(${pch} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_precompile_headers(${pch} PRIVATE
    <gtest/gtest.h> <algorithm> <cstdint> <cstring> <functional> <map> <memory> <optional>
    <set> <span> <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>)
  foreach(src IN LISTS test_sources)
    file(RELATIVE_PATH rel "${dir}" "${src}")
    string(REGEX REPLACE "\\.cc$" "" rel "${rel}")
    string(REPLACE "/" "_" rel "${rel}")
    set(name "${component}_${rel}")
    add_executable(${name} "${src}")
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main)
    target_compile_options(${name} PRIVATE -O0)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_precompile_headers(${name} REUSE_FROM ${pch})
    if(rel MATCHES "_stress_test$")
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS stress)
      set_property(GLOBAL APPEND PROPERTY QV_STRESS_TESTS ${name})
    else()
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
    endif()
  endforeach()
endfunction()

# Called once at the end of the top-level CMakeLists, when every component has added its tests.
function(qv_add_stress_target)
  if(NOT QUORVANE_TESTS)
    return()
  endif()
  get_property(stress GLOBAL PROPERTY QV_STRESS_TESTS)
  add_custom_target(qv_stress_tests)
  if(stress)
    add_dependencies(qv_stress_tests ${stress})
  endif()
endfunction()

# qv_add_compile_fail_tests(<prefix> <source> LIBS <targets...> CASES <name> <expected> ...)
# Code that must not compile. Each case builds <source> with CASE_<name> defined, as the target
# <prefix>_<name> left out of the default build; its test builds that target and passes when the
# compiler's complaint matches the regular expression <expected>.
function(qv_add_compile_fail_tests prefix source)
  if(NOT QUORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;CASES" ${ARGN})
  set(cases ${ARG_CASES})
  while(cases)
    list(POP_FRONT cases name expected)
    add_library(${prefix}_${name} OBJECT EXCLUDE_FROM_ALL "${source}")
    target_compile_definitions(${prefix}_${name} PRIVATE CASE_${name})
    target_link_libraries(${prefix}_${name} PRIVATE ${ARG_LIBS})
    add_test(NAME ${prefix}.${name} COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${prefix}_${name})
    # One build at a time in the shared build folder.
    set_tests_properties(${prefix}.${name} PROPERTIES PASS_REGULAR_EXPRESSION "${expected}"
                         RESOURCE_LOCK qv_build_dir)
  endwhile()
endfunction()
