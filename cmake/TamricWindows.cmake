# The Windows tree: the modules with a Windows form and the two libraries
# built from them.  Included by the top-level CMakeLists.txt instead of the
# Linux module list; a module's Windows files lie beside its portable ones
# (named ...Win32.cpp) and its CMakeLists.txt picks them under if(WIN32).

if(TAMRIC_SANITIZE OR TAMRIC_FUZZ OR TAMRIC_TSAN)
  message(FATAL_ERROR "The Windows build takes no sanitizer or fuzz option")
endif()
# Windows-only figures: Google Benchmark cross-built beside the other
# dependencies.  Benchmarks of portable code run on Linux.
find_package(benchmark QUIET)
set(TAMRIC_BENCH ${benchmark_FOUND})

find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
# OpenSSL cross-built as static libraries; the SSL layer links it.
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
# zlib for mingw (Debian's package), linked static like the rest: the
# database pipe's compression.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
include(GoogleTest)

# The two shims that let the portable core compile for mingw: a sys/uio.h of
# our own and the POSIX id types, included before every source file.
set(TAMRIC_WINSHIM "${CMAKE_SOURCE_DIR}/lib/winshim")
include_directories(BEFORE SYSTEM "${TAMRIC_WINSHIM}")
add_compile_options("SHELL:-include ${TAMRIC_WINSHIM}/winShim.h")
# mingw's own printf family: the C99 formats (%llx, %zu) of 64-bit values
# mean the same on every Windows C library the programs meet.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)
# As on Linux, where the compiler defines it: asprintf and friends.
add_compile_definitions(_GNU_SOURCE)
# Entry points taken from DLLs by name are cast to their real types.
add_compile_options(-Wno-cast-function-type)

# The Linux stand-ins of the host (authentication service, host daemon,
# machine process) that the launcher starts beside a Windows test program:
# the tests/peers folder of a Linux build, which scripts/test-windows
# builds first (build/peers).
set(TAMRIC_LINUX_PEERS "${CMAKE_SOURCE_DIR}/build/peers/tests/peers"
    CACHE PATH "The tests/peers folder of a Linux build")

enable_testing()
tamric_test_pch()

foreach(_module user dict string misc crypto keyLocator keySafe file config registrywin32 poll sync thread ssl ipc connect asyncsocket
                memalloc esArray hstree runtime vmdb vmdbcnx vmdbpoll quillan)
  add_subdirectory(lib/${_module})
endforeach()
# The class library's core and its Windows classes.
set(TAMRIC_APPS_LIB_INCLUDE "${CMAKE_SOURCE_DIR}/apps/lib")
add_subdirectory(apps/lib/classlib)
add_subdirectory(apps/Pelorix)
add_subdirectory(apps/quillanlib)
if(TAMRIC_BENCH)
  add_subdirectory(bench/win)
endif()
