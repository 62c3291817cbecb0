/*
 * sslInt.h --
 *
 *    The pin file of the SSL layer: host names and the SHA-256 fingerprint
 *    of the certificate the user accepted for each (format in ssl.h).
 */
#pragma once

#include <stdbool.h>

/* The default pin file in the home directory (allocated), or NULL. */
char *SSLPinDefaultFile(void);
/*
 * The fingerprint pinned for `host` (allocated), or NULL when the file or
 * the host's line does not exist.
 */
char *SSLPinLookup(const char *pinFile, const char *host);
/* Pins `fingerprint` for `host`, replacing an older pin; false on failure. */
bool SSLPinStore(const char *pinFile, const char *host, const char *fingerprint);
/* Whether `host` can key a pin line (not empty, no blanks or controls). */
bool SSLPinIsUsableHost(const char *host);
