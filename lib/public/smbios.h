/*
 * smbios.h --
 *
 *    The host's identity from the firmware's SMBIOS tables: the system UUID
 *    and the maker's and product's names of the system structure (type 1).
 *
 *    The tables are read from /sys/firmware/dmi/tables: "smbios_entry_point"
 *    (a 32-bit "_SM_" entry with its "_DMI_" part, a bare legacy "_DMI_"
 *    entry, or a 64-bit "_SM3_" entry, each with a zero byte sum) and "DMI"
 *    (the structure table).  A structure is a type byte, the length of its
 *    formatted part, its handle, then strings ended by two zero bytes.  A
 *    table is trusted only when its walk ends exactly at its stated end
 *    with its last structure (for "_SM3_", which states no count, at the
 *    end-of-table structure, type 127); a misaligned or truncated walk
 *    gives nothing.  A UUID whose 16 bytes are all equal (all zeros, all
 *    0xFF) is no UUID.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define SMBIOS_UUID_SIZE 16

typedef struct SMBIOSHostInfo {
   char *manufacturer;   // "Unknown" when the firmware names none
   char *productName;
} SMBIOSHostInfo;

/* The system UUID from an entry point and a table held in memory. */
bool SMBIOS_ParseSystemUUID(const uint8_t *entry, size_t entrySize, const uint8_t *table,
                            size_t tableSize, uint8_t uuid[SMBIOS_UUID_SIZE]);
/* The names of the first system structure; NULL without one. */
SMBIOSHostInfo *SMBIOS_ParseHostInfo(const uint8_t *entry, size_t entrySize,
                                     const uint8_t *table, size_t tableSize);

/* The same from the host's own tables. */
bool SMBIOS_GetSystemUUID(uint8_t uuid[SMBIOS_UUID_SIZE]);
SMBIOSHostInfo *SMBIOS_GetHostInfo(void);
void SMBIOS_FreeHostInfo(SMBIOSHostInfo *info);
