/*
 * smbiosTest.cpp --
 *
 *    Entry points and structure tables built by hand from the format.
 */

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "smbios.h"

namespace {

// Builds firmware entry points and a three-structure table byte by byte and feeds them to the
// SMBIOS parser. The builders return plain byte vectors with valid checksums, so a test takes a
// good pair and damages one thing before parsing. The parser gets the entry and the table as
// separate buffers, so the address field in an entry is never followed. Entry length and count
// must agree with the table passed beside it, except where a case breaks that on purpose.
typedef std::vector<uint8_t> Bytes;

const uint8_t kUUID[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

void
Put16(Bytes &b, size_t at, unsigned v)
{
   // Low byte first: 0x1234 is stored as 34 12.
   b[at] = v & 0xff;
   b[at + 1] = (v >> 8) & 0xff;
}

void
Put32(Bytes &b, size_t at, unsigned v)
{
   Put16(b, at, v & 0xffff);
   Put16(b, at + 2, v >> 16);
}

/* Makes bytes [from, from + n) sum to zero through the byte at `at`. */
void
Checksum(Bytes &b, size_t from, size_t n, size_t at)
{
   b[at] = 0;
   unsigned sum = 0;
   for (size_t i = from; i < from + n; i++) {
      sum += b[i];
   }
   // The outer mask matters when the sum is already a multiple of 256: 0x100 - 0 is cut to 0 by
   // the cast. A sum of 0x1f0 gives 0x10.
   b[at] = (uint8_t)(0x100 - (sum & 0xff));
}

Bytes
Entry32(unsigned length, unsigned count)
{
   Bytes e(31, 0);
   memcpy(&e[0], "_SM_", 4);
   e[5] = 31;
   memcpy(&e[16], "_DMI_", 5);
   Put16(e, 22, length);
   Put32(e, 24, 0xf0000);
   Put16(e, 28, count);
   // The inner sum over bytes 16 to 30 must be set first, because the outer sum over all 31 bytes
   // includes byte 21.
   Checksum(e, 16, 15, 21);
   Checksum(e, 0, 31, 4);
   return e;
}

Bytes
EntryLegacy(unsigned length, unsigned count)
{
   Bytes e(15, 0);
   memcpy(&e[0], "_DMI_", 5);
   Put16(e, 6, length);
   Put16(e, 12, count);
   Checksum(e, 0, 15, 5);
   return e;
}

Bytes
Entry64(unsigned maxLength)
{
   // This entry has no structure count, only an upper bound on the table's length.
   Bytes e(24, 0);
   memcpy(&e[0], "_SM3_", 5);
   e[6] = 24;
   e[7] = 3;
   Put32(e, 12, maxLength);
   Checksum(e, 0, 24, 5);
   return e;
}

/* BIOS (type 0, no strings), system (type 1) with two strings, end (127). */
Bytes
Table(const uint8_t *uuid, const char *maker = "Tamric Labs", const char *product = "host1")
{
   Bytes t = {0, 4, 0, 0, 0, 0};
   Bytes sys(27, 0);
   sys[0] = 1;
   sys[1] = 27;
   sys[4] = 1;
   // Bytes 4 and 5 hold 1-based string numbers, so the maker must be appended before the product.
   sys[5] = 2;
   memcpy(&sys[8], uuid, 16);
   t.insert(t.end(), sys.begin(), sys.end());
   t.insert(t.end(), maker, maker + strlen(maker) + 1);
   t.insert(t.end(), product, product + strlen(product) + 1);
   // This second zero after the last string closes the string set; the next structure starts right
   // behind it.
   t.push_back(0);
   Bytes end = {127, 4, 2, 0, 0, 0};
   t.insert(t.end(), end.begin(), end.end());
   return t;
}

std::string
Hex(const uint8_t *u)
{
   char buf[64];
   for (int i = 0; i < 16; i++) {
      // Size 3 leaves room for two digits and a terminator, which the next round overwrites; the
      // last one lands at buf[32].
      snprintf(buf + 2 * i, 3, "%02x", u[i]);
   }
   return buf;
}

TEST(SMBIOS, FindsTheSystemUUIDThroughEveryEntryKind)
{
   Bytes t = Table(kUUID);
   const Bytes entries[] = {Entry32(t.size(), 3), EntryLegacy(t.size(), 3), Entry64(t.size())};
   for (const Bytes &e : entries) {
      uint8_t u[16] = {};
      ASSERT_TRUE(SMBIOS_ParseSystemUUID(e.data(), e.size(), t.data(), t.size(), u))
         << std::string(e.begin(), e.begin() + 5);
      // The UUID is expected in stored order, with no bytes of its leading fields swapped.
      EXPECT_EQ(Hex(u), "00112233445566778899aabbccddeeff");
   }
   SMBIOSHostInfo *info = SMBIOS_ParseHostInfo(entries[0].data(), entries[0].size(), t.data(),
                                               t.size());
   ASSERT_NE(info, nullptr);
   EXPECT_STREQ(info->manufacturer, "Tamric Labs");
   EXPECT_STREQ(info->productName, "host1");
   SMBIOS_FreeHostInfo(info);
}

TEST(SMBIOS, RefusesBadTables)
{
   const uint8_t zeros[16] = {};
   uint8_t ones[16];
   memset(ones, 0xff, sizeof ones);
   Bytes good = Table(kUUID);

   struct Case {
      const char *what;
      Bytes entry;
      Bytes table;
   } cases[] = {
      {"all-zero UUID", Entry32(good.size(), 3), Table(zeros)},
      {"all-0xFF UUID", Entry32(good.size(), 3), Table(ones)},
      {"truncated table", Entry32(good.size(), 3), Bytes(good.begin(), good.end() - 8)},
      {"count short of the end", Entry32(good.size(), 2), good},
      {"length past the structures", Entry32(good.size() + 4, 3),
       [&] { Bytes b = good; b.insert(b.end(), {0, 0, 0, 0}); return b; }()},
      {"misaligned walk", Entry32(good.size(), 3),
       [&] { Bytes b = good; b[1] = 9; return b; }()},   // the BIOS structure claims 9 bytes
      {"formatted part past the end", Entry32(good.size(), 3),
       [&] { Bytes b = good; b[7] = 250; return b; }()},
      {"bad entry checksum", [&] { Bytes e = Entry32(good.size(), 3); e[30]++; return e; }(),
       good},
      {"no entry anchor", Bytes(31, 0), good},
   };
   // Each case must fail without writing the output, so u starts with a nonzero first byte that
   // would reveal a write.
   for (const Case &c : cases) {
      uint8_t u[16] = {1};
      EXPECT_FALSE(SMBIOS_ParseSystemUUID(c.entry.data(), c.entry.size(), c.table.data(),
                                          c.table.size(), u))
         << c.what;
      EXPECT_EQ(u[0], 1) << c.what;   // untouched
   }
}

TEST(SMBIOS, StringsOutOfRangeAreUnknown)
{
   Bytes t = Table(kUUID);
   // The system structure starts at offset 6, behind the BIOS structure, so this is its product
   // number. A bad string number costs only that string, not the whole parse.
   t[6 + 5] = 7;   // product: string 7 of 2
   Bytes e = Entry32(t.size(), 3);
   SMBIOSHostInfo *info = SMBIOS_ParseHostInfo(e.data(), e.size(), t.data(), t.size());
   ASSERT_NE(info, nullptr);
   EXPECT_STREQ(info->manufacturer, "Tamric Labs");
   EXPECT_STREQ(info->productName, "Unknown");
   SMBIOS_FreeHostInfo(info);
}

}  // namespace
