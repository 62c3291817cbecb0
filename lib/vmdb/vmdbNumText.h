/*
 * vmdbNumText.h --
 *
 *    Numbers as the pipe's text: lowercase hexadecimal without leading zeros
 *    (string lengths, sequence numbers) and signed decimal (actions, counts,
 *    status codes), the same characters printf's "%x"/"%llx" and "%lld"
 *    give.  Every message carries several of them, and formatting them by
 *    hand costs a fraction of what the printf machinery does.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* Room for any number of either form with its terminating NUL. */
#define VMDB_NUM_TEXT_SIZE 24

/* Write the text and a NUL into out; return the text's length. */
size_t VmdbNumText_Hex(uint64_t value, char *out);
size_t VmdbNumText_Decimal(int64_t value, char *out);
