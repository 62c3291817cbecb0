/*
 * xauthVmdb.h --
 *
 *    Hands the user's X authority entry for the display in use to the
 *    remote-display peer through a machine's "duz/" subtree: "view/auth" is
 *    replaced by one element whose "type" is the protocol name and whose
 *    "data" is the cookie (a binary value).
 *
 *    The entry is looked up once per process, by the X authority library's
 *    address matching ("XDM-AUTHORIZATION-1" preferred to
 *    "MIT-MAGIC-COOKIE-1"), and kept for the life of the process.  The
 *    cookie is a secret: it is never logged (only its type and length), and
 *    the kept copy is wiped when it is dropped.  Main loop only.
 */
#pragma once

#include <stdbool.h>

#include "vmdb.h"

/*
 * Publishes the entry under "view/auth/#" of the context's current path
 * (the machine's "duz/" path, unchanged on return).  False only when
 * "view/auth" cannot be unset; no entry, or a failure to add it, still
 * succeeds with nothing published.
 */
bool XAuthVmdb_Store(VmdbCtx *ctx);

/* The address the authority library is asked about for `displayName`. */
typedef struct XAuthVmdbAddress {
   unsigned short family;   // 65535 wildcard, 256 local
   char host[256];
   char number[64];         // empty: no display number
} XAuthVmdbAddress;

void XAuthVmdb_GuessAddress(const char *displayName, XAuthVmdbAddress *address);

/* Forgets (and wipes) the kept entry, so the next store looks it up again:
 * for tests that change the authority file within one process. */
void XAuthVmdb_Forget(void);
