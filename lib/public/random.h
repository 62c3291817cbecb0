/*
 * random.h --
 *
 *    Cryptographically strong random bytes from the operating system.
 */
#pragma once

#include <stddef.h>

/*
 * Fills `buffer` with `size` random bytes.  True when it was filled; false
 * (with a log line saying why) otherwise.
 */
bool Random_Crypto(size_t size, void *buffer);
