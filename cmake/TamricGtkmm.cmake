# The GTK 2 / gtkmm side of the build: imported targets for the toolkit and
# the X libraries, and precompiled headers for every target that includes
# <gtkmm.h>, which alone costs several seconds per translation unit.
#
#   tamric_gtkmm_pch(<target>)
#       Gives <target> the shared precompiled <gtkmm.h>; every test program
#       that links the toolkit needs it, since the toolkit's compile flags
#       (-pthread) do not match the plain tests' precompiled header.  A precompiled
#       header is only usable with the position-independence flags it was
#       built with, so libraries (-fPIC) and programs (-fPIE) each reuse
#       their own owner target.
#
#   tamric_guitest
#       The GUI test harness (tests/support/gui*.h), header-only: link it
#       into a test program for the toolkit and the X libraries it drives.
#
#   tamric_gui_test(<name> SOURCES ... [DEPS ...] [TIMEOUT s])
#       A tamric_test program of GUI tests: with the harness, the shared
#       precompiled header, the label "gui", and the LeakSanitizer
#       suppressions of tests/support/lsan-gui.supp (the toolkit's own
#       caches only), whose matching needs the slow unwinder because the
#       toolkit's libraries have no frame pointers.
include_guard(GLOBAL)

# GLOBAL: this file is read once, from whichever folder includes it first.

pkg_check_modules(GTKMM REQUIRED IMPORTED_TARGET GLOBAL gtkmm-2.4)
pkg_check_modules(GTK2 REQUIRED IMPORTED_TARGET GLOBAL gtk+-2.0)
pkg_check_modules(XLIBS REQUIRED IMPORTED_TARGET GLOBAL x11 xtst xau xrandr)

set(_tamric_pch_dir "${CMAKE_CURRENT_LIST_DIR}/pch")

# Owner of the header for static libraries.
add_library(tamric_gtkmm_pch_pic OBJECT "${_tamric_pch_dir}/gtkmmPch.cpp")
target_link_libraries(tamric_gtkmm_pch_pic PUBLIC PkgConfig::GTKMM Threads::Threads)
target_precompile_headers(tamric_gtkmm_pch_pic PRIVATE <gtkmm.h>)

# Owner of the header for programs (tests): the test programs' usual
# headers (see tamric_test_pch) and <gtkmm.h>, since a program reuses one
# precompiled header only.
add_executable(tamric_gtkmm_pch_pie EXCLUDE_FROM_ALL "${_tamric_pch_dir}/gtkmmPchMain.cpp")
target_link_libraries(tamric_gtkmm_pch_pie PRIVATE PkgConfig::GTKMM GTest::gtest Threads::Threads)
target_precompile_headers(tamric_gtkmm_pch_pie PRIVATE
  <gtest/gtest.h> <string> <vector> <map> <set> <functional> <memory>
  <thread> <fstream> <sstream> <algorithm> <gtkmm.h>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Without its timestamp the header's users stay cacheable by ccache.
  target_compile_options(tamric_gtkmm_pch_pie PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  target_compile_options(tamric_gtkmm_pch_pic PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
endif()

function(tamric_gtkmm_pch target)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "EXECUTABLE")
    set(_owner tamric_gtkmm_pch_pie)
  else()
    set(_owner tamric_gtkmm_pch_pic)
  endif()
  # The header's language options must match its users': threads included.
  target_link_libraries(${target} PRIVATE Threads::Threads)
  get_target_property(_reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(_reused)
    # A test program already reuses the tests' header; this one replaces it.
    set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${_owner})
    add_dependencies(${target} ${_owner})
  else()
    target_precompile_headers(${target} REUSE_FROM ${_owner})
  endif()
endfunction()

add_library(tamric_guitest INTERFACE)
target_link_libraries(tamric_guitest INTERFACE PkgConfig::GTKMM PkgConfig::XLIBS)
# Where references and artifacts lie.  The precompiled header's owners get
# the same definition, since a header is only reused under equal macros.
set(_tamric_source_dir_definition "TAMRIC_SOURCE_DIR=\"${CMAKE_SOURCE_DIR}\"")
target_compile_definitions(tamric_guitest INTERFACE "${_tamric_source_dir_definition}")
target_compile_definitions(tamric_gtkmm_pch_pie PRIVATE "${_tamric_source_dir_definition}")

function(tamric_gui_test name)
  # One variable only: tamric_test passes the environment on as one value.
  # (Set here, not beside the function: this file is read once, in the
  # scope of whichever folder includes it first.)
  set(_env "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/lsan-gui.supp:fast_unwind_on_malloc=0")
  cmake_parse_arguments(G "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  set(_timeout)
  if(G_TIMEOUT)
    set(_timeout TIMEOUT ${G_TIMEOUT})
  endif()
  tamric_test(${name} SOURCES ${G_SOURCES} DEPS ${G_DEPS} tamric_guitest
              LABELS gui ENVIRONMENT "${_env}" ${_timeout})
  tamric_gtkmm_pch(${name})
endfunction()
