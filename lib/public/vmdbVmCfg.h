/*
 * vmdbVmCfg.h --
 *
 *    The mapping between configuration files and the tree: for now the
 *    database keys that name a file's subtree.
 *
 *    A key is 16 lower-case hexadecimal digits: the first 8 bytes of the
 *    SHA-1 digest of a string (followed by an optional second string, such
 *    as the host identifier) read as a little-endian 64-bit number, so the
 *    text shows digest bytes 7 down to 0.  An absent string contributes
 *    nothing.  The same file thus has different keys on different hosts.
 *
 *    Roots built from a key, into buffers of VMDB_PATH_SIZE bytes:
 *    "/vm/#<key>/", "/proj/#<key>/" and "/host2/#<key>/".
 *
 *    Result codes are the database's (vmdbPath.h).
 */
#pragma once

#include "vmdb.h"

#define VMDBVMCFG_KEY_SIZE 17   // 16 digits and the NUL

/* The key of `str` followed by `extra` (either may be NULL) into `out`. */
void VmdbVmCfgKey(const char *str, const char *extra, char out[VMDBVMCFG_KEY_SIZE]);

/* Allocated key of the strings as given; the caller frees it. */
char *VmdbVmCfg_HashString(const char *str, const char *extra);
/*
 * Allocated key of the canonical form of `path` followed by `extra`, or
 * NULL without a path.  When the canonical form cannot be had (the file
 * does not exist yet, say), the path is hashed as given.
 */
char *VmdbVmCfg_HashConfigFile(const char *path, const char *extra);

/* The roots of a file: -6 without a path, -16 when the root does not fit. */
VmdbResult VmdbVmCfg_GetVMRoot(const char *path, const char *extra, char *out);
VmdbResult VmdbVmCfg_GetProjRoot(const char *path, const char *extra, char *out);
/* The host root of a host identifier (hashed as given). */
VmdbResult VmdbVmCfg_GetHostRoot(const char *hostId, char *out);
