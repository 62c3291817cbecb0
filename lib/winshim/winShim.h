/*
 * winShim.h --
 *
 *    Included first in every source file of the Windows build (compiler
 *    option), so that the portable core's POSIX-shaped interfaces compile
 *    for mingw: the user and group id types, which the portable records
 *    carry but Windows never fills, and the signal set that the portable
 *    records of a held-back signal name (mingw declares it for _POSIX only).
 */
#pragma once

#ifdef _WIN32
#include <sys/types.h>
typedef int uid_t;
typedef int gid_t;
#ifndef _POSIX
typedef _sigset_t sigset_t;
#endif
#endif
