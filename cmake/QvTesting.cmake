# GoogleTest suites, built into one executable per component; CTest runs each test case in a
# process of its own, so one crashing case never hides the others. QUORVANE_TEST_SHARDS=N (the
# sanitizer pass of ./test) runs each program as N processes instead, each a share of its cases
# (GoogleTest's sharding): a sanitized program takes a tenth of a second to start and exit, more
# than most of its cases take, and the sanitized suites ran in half the processor time. A failing
# share names its failing cases; a crash ends the rest of its share, which the plain pass runs.
# The suites of a component are compiled in batches of a few files each, one compiler run per
# batch: the test objects dominated the build, and most of each one's time went into the same
# headers and template instantiations. Test files therefore keep their helpers in a namespace of
# their own. QUORVANE_UNITY_TESTS=OFF compiles them one by one.
if(QUORVANE_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # gold links the large test programs in two thirds of the time the default linker takes.
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=gold QV_LINKER_GOLD)
endif()
set(QUORVANE_TEST_SHARDS 0 CACHE STRING "Processes per test program (0: one per test case)")

# qv_add_gtests(<component> <tests dir> LIBS <targets...>)
# Every *_test.cc below <tests dir> goes into the executable <component>_tests: one link per
# component instead of one per file. Suites named *_stress_test.cc exercise code from several
# threads: they go into <component>_stress_tests, compiled in batches like the other suites,
# whose test cases carry the CTest label "stress", and the target qv_stress_tests builds just
# those programs (the ThreadSanitizer pass of ./test builds nothing else). Suites listed after
# ALONE (paths below <tests dir>) are programs of their own, <component>_<subfolders>_<stem>, for
# suites that change the whole program (replacing the global allocation functions, say).
# The suites themselves are compiled without optimisation: the code they test comes optimised
# from its libraries, and optimising the test bodies doubled the build for nothing. They share
# one precompiled header (GoogleTest, the standard headers the suites and the
# libraries' headers use most, fmt and the Abseil containers), which they would otherwise parse
# once each.
function(qv_add_gtests component dir)
  if(NOT QUORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;ALONE" ${ARGN})
  list(TRANSFORM ARG_ALONE PREPEND "${dir}/")
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS "${dir}/*_test.cc")
  if(NOT test_sources)
    return()
  endif()
  # The precompiled header holds outside headers only, built with the flags every component's
  # suites share: one serves them all.
  set(pch qv_test_pch)
  if(NOT TARGET qv_test_main)
    # Every test program's main (cmake/test_main.cc says why it is not GoogleTest's own).
    add_library(qv_test_main OBJECT "${PROJECT_SOURCE_DIR}/cmake/test_main.cc")
    qv_test_target_settings(qv_test_main GTest::gtest)
  endif()
  if(NOT TARGET ${pch})
    add_library(${pch} OBJECT "${PROJECT_SOURCE_DIR}/cmake/empty.cc")
    qv_test_target_settings(${pch} GTest::gtest fmt::fmt absl::flat_hash_map absl::flat_hash_set absl::function_ref
                            absl::hash)
    target_precompile_headers(${pch} PRIVATE
      <gtest/gtest.h> <algorithm> <array> <atomic> <cerrno> <chrono> <climits> <cmath>
      <condition_variable> <cstdint> <cstring> <deque> <functional> <limits> <map> <memory> <mutex>
      <optional> <random> <set> <span> <sstream> <string> <string_view> <thread> <tuple>
      <unordered_map> <utility> <variant> <vector>
      <fmt/format.h> <absl/container/flat_hash_map.h> <absl/container/flat_hash_set.h>
      <absl/functional/function_ref.h> <absl/hash/hash.h>)
  endif()

  set(suites "")
  set(stress_suites "")
  foreach(src IN LISTS test_sources)
    if(src IN_LIST ARG_ALONE)
      file(RELATIVE_PATH rel "${dir}" "${src}")
      string(REGEX REPLACE "\\.cc$" "" rel "${rel}")
      string(REPLACE "/" "_" rel "${rel}")
      set(name "${component}_${rel}")
      add_executable(${name} "${src}")
      qv_test_target_settings(${name} ${ARG_LIBS} GTest::gtest qv_test_main)
      target_precompile_headers(${name} REUSE_FROM ${pch})
      qv_add_program_tests(${name})
    elseif(src MATCHES "_stress_test\\.cc$")
      list(APPEND stress_suites "${src}")
    else()
      list(APPEND suites "${src}")
    endif()
  endforeach()
  if(suites)
    qv_add_suites_program(${component}_tests "${suites}" ${ARG_LIBS})
  endif()
  if(stress_suites)
    qv_add_suites_program(${component}_stress_tests "${stress_suites}" ${ARG_LIBS} LABELS stress)
    set_property(GLOBAL APPEND PROPERTY QV_STRESS_TESTS ${component}_stress_tests)
  endif()
endfunction()

# qv_add_suites_program(<name> <sources> <libs...> [LABELS <labels...>]): one test program of
# several suites, compiled in batches, its test cases labelled <labels>.
function(qv_add_suites_program name sources)
  cmake_parse_arguments(ARG "" "" "LABELS" ${ARGN})
  add_executable(${name} ${sources})
  qv_test_target_settings(${name} ${ARG_UNPARSED_ARGUMENTS} GTest::gtest qv_test_main)
  target_precompile_headers(${name} REUSE_FROM qv_test_pch)
  qv_unity_build(QUORVANE_UNITY_TESTS ${name})
  qv_add_program_tests(${name} LABELS ${ARG_LABELS})
endfunction()

# qv_add_program_tests(<program> [LABELS <labels...>]): the program's CTest tests, labelled
# <labels>: one per test case, or QUORVANE_TEST_SHARDS shares <program>.shard<i>. Each runs
# through cmake/run_test_program.sh, which fails a program that ended with status 0 before its
# cases had all run: a share that would otherwise pass with most of its cases never run. The
# per-case tests get it as their launcher, which CMake honours from 3.29 on; older versions
# (Debian 12's 3.25) take it as the program's emulator instead, which gtest_discover_tests puts
# before the program in each test's command (and in the listing of its cases).
function(qv_add_program_tests name)
  cmake_parse_arguments(ARG "" "" "LABELS" ${ARGN})
  set(launcher "${PROJECT_SOURCE_DIR}/cmake/run_test_program.sh")
  if(QUORVANE_TEST_SHARDS GREATER 0)
    math(EXPR last "${QUORVANE_TEST_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}.shard${i} COMMAND ${launcher} $<TARGET_FILE:${name}>
               WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      set_tests_properties(${name}.shard${i} PROPERTIES LABELS "${ARG_LABELS}"
                           ENVIRONMENT "GTEST_TOTAL_SHARDS=${QUORVANE_TEST_SHARDS};GTEST_SHARD_INDEX=${i}")
    endforeach()
  else()
    if(CMAKE_VERSION VERSION_LESS 3.29)
      set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${launcher})
    else()
      set_property(TARGET ${name} PROPERTY TEST_LAUNCHER ${launcher})
    endif()
    if(ARG_LABELS)
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${ARG_LABELS})
    else()
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
    endif()
  endif()
endfunction()

# Unoptimised, linked to <libs>; position independence left to the compiler's default, since a
# precompiled header is used only with the flags it was made with. The test code keeps every
# sanitizer check the libraries have: a test object holds its own copy of each inline and
# template function of the libraries' headers it uses, and the linker often keeps that copy.
function(qv_test_target_settings target)
  target_link_libraries(${target} PRIVATE ${ARGN})
  target_compile_options(${target} PRIVATE -O0)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  # CTest starts a test program once per test case. Position-independent, a sanitizer build of
  # a test program carries millions of relative relocations (one per check's source record),
  # which the loader applied on every start: more than the rest of the start cost. Programs
  # built for ThreadSanitizer are left position-independent.
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE" AND NOT QUORVANE_TSAN)
    target_link_options(${target} PRIVATE -no-pie)
  endif()
  if(type STREQUAL "EXECUTABLE" AND QV_LINKER_GOLD)
    target_link_options(${target} PRIVATE -fuse-ld=gold)
  endif()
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
