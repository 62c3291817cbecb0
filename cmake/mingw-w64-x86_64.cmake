# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX thread
# model: GCC 12's win32 model has no std::thread or std::mutex, and the core
# uses both).  Programs and tests run under Wine through the emulator.
#
#   cmake -S . -B build/win -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The cross-built OpenSSL, libpng and googletest come from the cache that
# scripts/install-deps fills; TAMRIC_WIN_DEPS names it (the default is the
# cache's usual place).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)

if(NOT TAMRIC_WIN_DEPS)
  # The same places as scripts/install-deps-win.
  if(DEFINED ENV{TAMRIC_WIN_DEPS})
    set(TAMRIC_WIN_DEPS "$ENV{TAMRIC_WIN_DEPS}")
  elseif(DEFINED ENV{TAMRIC_WIN_CACHE})
    set(TAMRIC_WIN_DEPS "$ENV{TAMRIC_WIN_CACHE}/current")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(TAMRIC_WIN_DEPS "$ENV{XDG_CACHE_HOME}/tamric/win-deps/current")
  else()
    set(TAMRIC_WIN_DEPS "$ENV{HOME}/.cache/tamric/win-deps/current")
  endif()
endif()
set(TAMRIC_WIN_DEPS "${TAMRIC_WIN_DEPS}" CACHE PATH "Cross-built dependencies for Windows")

set(CMAKE_FIND_ROOT_PATH /usr/${_triple} "${TAMRIC_WIN_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 7 is the oldest system served.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601)
# No mingw runtime DLL ships beside the products or the tests.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
