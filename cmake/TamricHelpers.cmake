# Small helpers shared by every module's CMakeLists.txt.
#
#   tamric_module(<name> SOURCES ... [DEPS ...])
#       A static library target tamric_<name> for the core module lib/<name>.
#       lib/public is on every module's include path; the module's own folder
#       is private to it.  Cycles between core modules are allowed (CMake
#       repeats static libraries on the link line).
#
#   tamric_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TSAN])
#       A GoogleTest program registered with CTest test by test.  Tests are
#       listed when ctest runs, not at build time, so a build never runs code.
#       A ThreadSanitizer build (TAMRIC_TSAN) registers only the programs
#       marked TSAN; the others still exist as targets but are not built.
#
#   tamric_bench(<name> SOURCES ... [DEPS ...])
#       A Google Benchmark program (built, never run by CTest).
#
#   tamric_fuzz(<name> SOURCES ... [DEPS ...] [CORPUS dir])
#       A libFuzzer target, built with TAMRIC_FUZZ and run briefly by CTest,
#       starting from the seed inputs in CORPUS (relative to the calling
#       folder).  The run never writes into CORPUS (see FuzzRun.cmake).
#
#   tamric_console_standins(<target>)
#       For a test program on the console's own host services: the paths of
#       the machine and display stand-ins those services start (the test
#       harness reads CUI_RUK_STANDIN and CUI_DUZ_STANDIN), built first.

set(TAMRIC_PUBLIC_INCLUDE "${CMAKE_SOURCE_DIR}/lib/public")

# The heavy headers nearly every test program includes, compiled once and
# reused by all of them.  The owner is a program, not a library, so that the
# header is built with the same position-independence flags as the tests.
function(tamric_test_pch)
  if(NOT TAMRIC_TESTS OR TARGET tamric_test_pch)
    return()
  endif()
  add_executable(tamric_test_pch EXCLUDE_FROM_ALL "${CMAKE_SOURCE_DIR}/cmake/testPch.cpp")
  target_link_libraries(tamric_test_pch PRIVATE GTest::gtest Threads::Threads)
  target_precompile_headers(tamric_test_pch PRIVATE
    <gtest/gtest.h> <string> <vector> <map> <set> <functional> <memory>
    <thread> <fstream> <sstream> <algorithm>)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Without its timestamp the header's users stay cacheable by ccache.
    target_compile_options(tamric_test_pch PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
endfunction()

function(tamric_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT M_SOURCES)
    # A module whose first files are still being written.
    add_library(tamric_${name} INTERFACE)
    target_include_directories(tamric_${name} INTERFACE "${TAMRIC_PUBLIC_INCLUDE}")
    if(M_DEPS)
      target_link_libraries(tamric_${name} INTERFACE ${M_DEPS})
    endif()
    return()
  endif()
  add_library(tamric_${name} STATIC ${M_SOURCES})
  target_include_directories(tamric_${name}
    PUBLIC "${TAMRIC_PUBLIC_INCLUDE}"
    PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  if(M_DEPS)
    target_link_libraries(tamric_${name} PUBLIC ${M_DEPS})
  endif()
  # The runtime, crypto and key-safe modules call each other in a ring of
  # several libraries; a program that enters the ring far from the runtime
  # needs the ring repeated more often than CMake's default twice.
  set_target_properties(tamric_${name} PROPERTIES LINK_INTERFACE_MULTIPLICITY 4)
endfunction()

function(tamric_test name)
  cmake_parse_arguments(T "TSAN" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT TAMRIC_TESTS OR (TAMRIC_TSAN AND NOT T_TSAN))
    # The target still exists (a folder may add to it), but nothing builds
    # or runs it.
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_precompile_headers(${name} REUSE_FROM tamric_test_pch)
  target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/tests/support")
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Tests that share something of the machine's (loopback ports picked at
  # run time) name it as a resource lock, so CTest never runs two at once.
  set(_lock)
  if(T_RESOURCE_LOCK)
    set(_lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  # ENVIRONMENT: variables the tests run with (for example LD_LIBRARY_PATH
  # naming test-only libraries that the code under test loads by name).
  set(_env)
  if(T_ENVIRONMENT)
    set(_env ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${_lock} ${_env} TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

function(tamric_console_standins target)
  if(NOT TARGET ${target})
    return()
  endif()
  target_compile_definitions(${target} PRIVATE
    CUI_RUK_STANDIN="$<TARGET_FILE:tamric-ruk-standin>"
    CUI_DUZ_STANDIN="$<TARGET_FILE:tamric-duz-standin>")
  add_dependencies(${target} tamric-ruk-standin tamric-duz-standin)
endfunction()

function(tamric_bench name)
  if(NOT TAMRIC_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
endfunction()

function(tamric_fuzz name)
  if(NOT TAMRIC_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  add_dependencies(fuzz_all ${name})
  set(seeds "")
  if(F_CORPUS)
    get_filename_component(seeds "${F_CORPUS}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT IS_DIRECTORY "${seeds}")
      message(FATAL_ERROR "tamric_fuzz(${name}): no corpus folder ${seeds}")
    endif()
  endif()
  # A short, bounded run: enough to catch a crash on the obvious inputs and
  # their near neighbours.  One input that runs for seconds is a fault too.
  set(options "-max_total_time=20 -timeout=10 -rss_limit_mb=2048")
  add_test(NAME fuzz.${name}
           COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${name}>
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus -DSEEDS=${seeds}
                   "-DARGS=${options}" -P ${CMAKE_SOURCE_DIR}/cmake/FuzzRun.cmake)
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 120 LABELS fuzz)
endfunction()
