/*
 * fileWin32Int.h --
 *
 *    Shared between the Windows files of the file module, and the seam its
 *    tests use to count and fail the transfers under file I/O (a full disk,
 *    a request larger than one call moves).
 */
#pragma once

#include <windows.h>

/* The calls that move bytes to and from a file handle. */
typedef struct FileIOWin32Calls {
   BOOL (WINAPI *readFile)(HANDLE file, LPVOID buffer, DWORD size, LPDWORD done,
                           LPOVERLAPPED overlapped);
   BOOL (WINAPI *writeFile)(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD done,
                            LPOVERLAPPED overlapped);
} FileIOWin32Calls;

/* Replaces the calls (NULL: the real ones again). */
void FileIOWin32SetCallsForTest(const FileIOWin32Calls *calls);

/* The most one ReadFile or WriteFile call is asked to move: a whole number
 * of sectors, so that unbuffered files move in pieces too. */
enum { FILEIO_WIN32_MAX_PIECE = 1 << 30 };

