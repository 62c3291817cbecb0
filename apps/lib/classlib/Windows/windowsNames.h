/*
 * windowsNames.h --
 *
 *    <windows.h> for the class library's Windows files.  The system header
 *    turns CreateMutex and GetMessage into macros for its ANSI forms; the
 *    library has members and functions of those names, so the macros go.
 */
#pragma once

#include <windows.h>

#undef CreateMutex
#undef GetMessage
