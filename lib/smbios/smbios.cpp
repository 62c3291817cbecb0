/*
 * smbios.cpp --
 *
 *    Finding the structure table through its entry point and walking it.
 *    Everything here is outside input: every offset is checked against the
 *    bytes at hand before it is read.
 */

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "panic.h"
#include "runtimeHooks.h"
#include "smbios.h"
#include "util.h"

// Reads the firmware's SMBIOS entry point and structure table from sysfs and extracts the system
// UUID, or the manufacturer and product name. FromHost loads both files into bounded buffers and
// passes them to a parser, which works on plain bytes and so can also run on supplied data. Both
// parsers go through Walk, which learns the table's length and count from ParseEntry and offers
// structures to a visitor until one is accepted. The rest of the table must still walk cleanly, or
// the find is discarded.
#define LGPFX "SMBIOS: "

static const char kEntryPath[] = "/sys/firmware/dmi/tables/smbios_entry_point";
static const char kTablePath[] = "/sys/firmware/dmi/tables/DMI";
static const size_t kMaxEntry = 64;
static const size_t kMaxTable = 1 << 20;

enum {
   SMBIOS_TYPE_SYSTEM = 1,
   SMBIOS_TYPE_END = 127,
   // The UUID's 16 bytes start at offset 8, so a structure must have at least 8 + 16 = 24
   // formatted bytes to hold it.
   SMBIOS_SYSTEM_UUID_OFFSET = 8,
   SMBIOS_SYSTEM_MIN_LENGTH = 24,
};

/* What an entry point says of its table. */
typedef struct TableInfo {
   // As claimed by the entry point; Walk compares it with the bytes actually read.
   size_t length;
   uint32_t count;   // 0: no count, the walk ends at the end structure
} TableInfo;

static uint16_t
Get16(const uint8_t *p)
{
   return (uint16_t)(p[0] | p[1] << 8);
}

// Little-endian. The casts come before the shifts because p[3] << 24 in plain int could run into
// the sign bit.
static uint32_t
Get32(const uint8_t *p)
{
   return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static bool
SumsToZero(const uint8_t *p, size_t n)
{
   uint8_t sum = 0;
   for (size_t i = 0; i < n; i++) {
      sum = (uint8_t)(sum + p[i]);
   }
   return sum == 0;
}

// Accepts three layouts and checks n before reading any field. A recognised anchor with a bad
// length or checksum fails outright, without trying the next layout. The "_SM_" form embeds a
// "_DMI_" block at byte 16, so its length and count at 22 and 28 are the same fields as 6 and 12
// in the bare form.
static bool
ParseEntry(const uint8_t *e, size_t n, TableInfo *info)
{
   if (n >= 24 && memcmp(e, "_SM3_", 5) == 0) {
      size_t len = e[6];
      if (len < 24 || len > n || !SumsToZero(e, len)) {
         return false;
      }
      info->length = Get32(e + 12);
      info->count = 0;
      return true;
   }
   if (n >= 31 && memcmp(e, "_SM_", 4) == 0) {
      size_t len = e[5];
      if (len < 31 || len > n || !SumsToZero(e, len) || memcmp(e + 16, "_DMI_", 5) != 0 ||
          !SumsToZero(e + 16, 15)) {
         return false;
      }
      info->length = Get16(e + 22);
      info->count = Get16(e + 28);
      return true;
   }
   if (n >= 15 && memcmp(e, "_DMI_", 5) == 0 && SumsToZero(e, 15)) {
      info->length = Get16(e + 6);
      info->count = Get16(e + 12);
      return true;
   }
   return false;
}

typedef struct Structure {
   const uint8_t *start;
   size_t length;    // of the formatted part
   size_t offset;    // of the structure in the table
} Structure;

/*
 * Calls `visit` for every structure until it answers true; returns false
 * when the table does not walk cleanly (the visit's answer is then void).
 */
template <typename Visit>
static bool
Walk(const uint8_t *entry, size_t entrySize, const uint8_t *table, size_t tableSize,
     Visit visit, bool *found)
{
   TableInfo info;
   *found = false;
   if (entry == NULL || table == NULL || !ParseEntry(entry, entrySize, &info)) {
      Warning(LGPFX "can't find host SMBIOS entry point.\n");
      return false;
   }
   if (info.length > tableSize || info.length == 0) {
      Log(LGPFX "table of %zu bytes is truncated to %zu.\n", info.length, tableSize);
      return false;
   }
   size_t end = info.length;
   size_t pos = 0;
   uint32_t seen = 0;
   bool endStructure = false;
   while (pos < end && (info.count == 0 || seen < info.count)) {
      // pos is below end here, so the subtraction cannot wrap. A length under 4 would not even
      // cover the structure's header.
      if (end - pos < 4 || table[pos + 1] < 4 || table[pos + 1] > end - pos) {
         return false;
      }
      Structure s = {table + pos, table[pos + 1], pos};
      size_t p = pos + s.length;
      /* The strings end with two zero bytes (just two when there are none). */
      while (p + 1 < end && (table[p] != 0 || table[p + 1] != 0)) {
         p++;
      }
      if (p + 1 >= end) {
         return false;
      }
      // After a hit the visitor is not called again, but the walk goes on, because damage further
      // along still voids the answer.
      if (!*found && visit(s, table, end)) {
         *found = true;
      }
      seen++;
      pos = p + 2;
      if (s.start[0] == SMBIOS_TYPE_END && info.count == 0) {
         endStructure = true;
         break;
      }
   }
   // Without a count the end structure must have been met; with one, the counted structures must
   // fill the stated length exactly.
   return info.count == 0 ? endStructure : pos == end;
}

bool
SMBIOS_ParseSystemUUID(const uint8_t *entry, size_t entrySize, const uint8_t *table,
                       size_t tableSize, uint8_t uuid[SMBIOS_UUID_SIZE])
{
   // The UUID is held here until the walk has proved clean, so the caller's buffer is untouched on
   // failure.
   uint8_t candidate[SMBIOS_UUID_SIZE] = {};
   bool found = false;
   bool clean = Walk(entry, entrySize, table, tableSize,
                     [&](const Structure &s, const uint8_t *, size_t end) {
                        if (s.start[0] != SMBIOS_TYPE_SYSTEM ||
                            s.length < SMBIOS_SYSTEM_MIN_LENGTH ||
                            s.offset + SMBIOS_SYSTEM_MIN_LENGTH > end) {
                           return false;
                        }
                        const uint8_t *u = s.start + SMBIOS_SYSTEM_UUID_OFFSET;
                        for (int i = 1; i < SMBIOS_UUID_SIZE; i++) {
                           if (u[i] != u[0]) {
                              memcpy(candidate, u, SMBIOS_UUID_SIZE);
                              return true;
                           }
                        }
                        return false;   // all bytes equal: no UUID
                     },
                     &found);
   if (!clean || !found) {
      return false;
   }
   memcpy(uuid, candidate, SMBIOS_UUID_SIZE);
   return true;
}

/* String `number` (from 1) of a structure, or "Unknown". */
static char *
StructureString(const Structure &s, const uint8_t *table, size_t end, uint8_t number)
{
   size_t p = s.offset + s.length;
   for (uint8_t i = 1; number != 0 && p < end && table[p] != 0; i++) {
      // Finding the terminator within the table first keeps the string copy from reading past its
      // end.
      const uint8_t *z = (const uint8_t *)memchr(table + p, 0, end - p);
      if (z == NULL) {
         break;
      }
      if (i == number) {
         return UTIL_STRDUP((const char *)table + p);
      }
      p = (size_t)(z - table) + 1;
   }
   return UTIL_STRDUP("Unknown");
}

SMBIOSHostInfo *
SMBIOS_ParseHostInfo(const uint8_t *entry, size_t entrySize, const uint8_t *table,
                     size_t tableSize)
{
   SMBIOSHostInfo *info = NULL;
   bool found;
   bool clean = Walk(entry, entrySize, table, tableSize,
                     [&](const Structure &s, const uint8_t *t, size_t end) {
                        if (s.start[0] != SMBIOS_TYPE_SYSTEM || s.length < 6) {
                           return false;
                        }
                        info = (SMBIOSHostInfo *)Util_SafeCalloc(1, sizeof *info);
                        info->manufacturer = StructureString(s, t, end, s.start[4]);
                        info->productName = StructureString(s, t, end, s.start[5]);
                        return true;
                     },
                     &found);
   // The visitor may have filled info before the walk failed further on, so it has to be freed
   // here.
   if (!clean && info != NULL) {
      SMBIOS_FreeHostInfo(info);
      info = NULL;
   }
   return info;
}

// Releases the two strings along with the record; info must not be NULL.
void
SMBIOS_FreeHostInfo(SMBIOSHostInfo *info)
{
   VERIFY(info != NULL);
   free(info->manufacturer);
   free(info->productName);
   free(info);
}

/* At most `limit` bytes of a file into a new buffer. */
static uint8_t *
ReadBounded(const char *path, size_t limit, size_t *size)
{
   int fd = open(path, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return NULL;
   }
   uint8_t *buf = (uint8_t *)Util_SafeMalloc(limit);
   size_t n = 0;
   while (n < limit) {
      // A read may return less than asked, hence the loop. An error ends it like end of file and
      // keeps the bytes read so far.
      ssize_t r = read(fd, buf + n, limit - n);
      if (r <= 0) {
         break;
      }
      n += (size_t)r;
   }
   close(fd);
   *size = n;
   return buf;
}

// Calls parse even when a file could not be read, so the callable must check for NULL itself and
// supply the failure value. Both buffers are freed before returning, so the result must not point
// into them.
template <typename Parse>
static auto
FromHost(Parse parse) -> decltype(parse((const uint8_t *)NULL, 0, (const uint8_t *)NULL, 0))
{
   size_t entrySize = 0, tableSize = 0;
   uint8_t *entry = ReadBounded(kEntryPath, kMaxEntry, &entrySize);
   uint8_t *table = entry != NULL ? ReadBounded(kTablePath, kMaxTable, &tableSize) : NULL;
   if (entry == NULL || table == NULL) {
      Log(LGPFX "can't read the firmware tables.\n");
   }
   auto result = parse(entry, entrySize, table, tableSize);
   free(entry);
   free(table);
   return result;
}

bool
SMBIOS_GetSystemUUID(uint8_t uuid[SMBIOS_UUID_SIZE])
{
   return FromHost([&](const uint8_t *e, size_t en, const uint8_t *t, size_t tn) {
      return e != NULL && t != NULL && SMBIOS_ParseSystemUUID(e, en, t, tn, uuid);
   });
}

SMBIOSHostInfo *
SMBIOS_GetHostInfo(void)
{
   return FromHost([](const uint8_t *e, size_t en, const uint8_t *t, size_t tn) {
      return e != NULL && t != NULL ? SMBIOS_ParseHostInfo(e, en, t, tn) : NULL;
   });
}
