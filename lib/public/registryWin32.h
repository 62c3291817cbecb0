/*
 * registryWin32.h --
 *
 *    Copies of registry keys on Windows: every value of one key written into
 *    another, made when missing.  Only keys under HKEY_LOCAL_MACHINE are
 *    served.  Failures go to the pending message list (Msg_Append) with the
 *    system's text for the error.
 */
#pragma once

#ifdef _WIN32
#include <stdbool.h>
#include <windows.h>

typedef struct RegistryWin32Path {
   HKEY root;        /* HKEY_LOCAL_MACHINE only */
   char *subkey;     /* owned copy */
} RegistryWin32Path;

enum {
   REGISTRYWIN32_OK = 0,
   REGISTRYWIN32_FAILED = -1,     /* the pending messages say why */
   REGISTRYWIN32_EXISTS = -2,     /* the target exists and may not be overwritten */
};

/* False (with a message) when the subkey cannot be copied. */
bool RegistryWin32_PathInit(RegistryWin32Path *path, HKEY root, const char *subkey);
void RegistryWin32_PathDestroy(RegistryWin32Path *path);
/* "HKEY_LOCAL_MACHINE"; any other root stops the process. */
const char *RegistryWin32_RootName(const RegistryWin32Path *path);
/* Copies every value (names up to 80 bytes, data up to 512) of `from` into
 * `to`, which is created when missing.  An existing `to` is left unchanged
 * unless `overwrite` is set.  One of the codes above. */
int RegistryWin32_CopyPathToPath(const RegistryWin32Path *from, const RegistryWin32Path *to,
                                 bool overwrite);
#endif
