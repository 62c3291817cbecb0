/*
 * crc.h --
 *
 *    The standard CRC-32 (ISO 3309 / ITU-T V.42: reflected polynomial
 *    0xEDB88320, all ones to start, inverted at the end).  The check value
 *    of "123456789" is 0xCBF43926.  The table is built on first use.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* Continues a CRC over `length` more bytes (no inversion). */
uint32_t CRC_Update(uint32_t crc, size_t length, const void *data);
/* The finished CRC-32 of `length` bytes: 0 for none. */
uint32_t CRC_Compute(const void *data, size_t length);
