/*
 * crc.cpp --
 *
 *    The standard CRC-32, table driven.
 */

#include <atomic>

#include "crc.h"

namespace {

constexpr uint32_t kReflectedPolynomial = 0xEDB88320u;

const uint32_t *
CrcTable(void)
{
   // Two threads building it at once write the same values, and `ready` is
   // published only after the table is complete.
   static uint32_t table[256];
   static std::atomic<bool> ready{false};

   if (!ready.load(std::memory_order_acquire)) {
      for (uint32_t n = 0; n < 256; n++) {
         uint32_t c = n;
         for (int k = 0; k < 8; k++) {
            c = (c & 1) ? kReflectedPolynomial ^ (c >> 1) : c >> 1;
         }
         table[n] = c;
      }
      ready.store(true, std::memory_order_release);
   }
   return table;
}

} // namespace

uint32_t
CRC_Update(uint32_t crc, size_t length, const void *data)
{
   const uint32_t *table = CrcTable();
   const uint8_t *p = (const uint8_t *)data;
   for (size_t i = 0; i < length; i++) {
      crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
   }
   return crc;
}

uint32_t
CRC_Compute(const void *data, size_t length)
{
   return ~CRC_Update(0xFFFFFFFFu, length, data);
}
