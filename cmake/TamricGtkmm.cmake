# The GTK 2 / gtkmm side of the build: imported targets for the toolkit and
# the X libraries, and precompiled headers for every target that includes
# <gtkmm.h>, which alone costs several seconds per translation unit.
#
#   tamric_gtkmm_pch(<target>)
#       Gives <target> the shared precompiled <gtkmm.h>.  A precompiled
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
target_link_libraries(tamric_gtkmm_pch_pic PUBLIC PkgConfig::GTKMM)
target_precompile_headers(tamric_gtkmm_pch_pic PRIVATE <gtkmm.h>)

# Owner of the header for programs (tests).
add_executable(tamric_gtkmm_pch_pie EXCLUDE_FROM_ALL "${_tamric_pch_dir}/gtkmmPchMain.cpp")
target_link_libraries(tamric_gtkmm_pch_pie PRIVATE PkgConfig::GTKMM)
target_precompile_headers(tamric_gtkmm_pch_pie PRIVATE <gtkmm.h>)

function(tamric_gtkmm_pch target)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "EXECUTABLE")
    target_precompile_headers(${target} REUSE_FROM tamric_gtkmm_pch_pie)
  else()
    target_precompile_headers(${target} REUSE_FROM tamric_gtkmm_pch_pic)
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
