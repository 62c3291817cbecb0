/*
 * The firmware table reader fed arbitrary bytes: the first byte says how
 * many of the following bytes form the entry point, the rest is the
 * structure table.  Every read must stay inside the two buffers (each is
 * copied to a heap block of exactly its size), and a UUID found must not
 * be one of equal bytes.
 */

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "smbios.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   size_t entrySize = data[0] < size - 1 ? data[0] : size - 1;
   std::vector<uint8_t> entry(data + 1, data + 1 + entrySize);
   std::vector<uint8_t> table(data + 1 + entrySize, data + size);
   uint8_t uuid[SMBIOS_UUID_SIZE];
   if (SMBIOS_ParseSystemUUID(entry.data(), entry.size(), table.data(), table.size(), uuid)) {
      bool allEqual = true;
      for (int i = 1; i < SMBIOS_UUID_SIZE; i++) {
         allEqual = allEqual && uuid[i] == uuid[0];
      }
      if (allEqual) {
         abort();
      }
   }
   SMBIOSHostInfo *info =
      SMBIOS_ParseHostInfo(entry.data(), entry.size(), table.data(), table.size());
   if (info != NULL) {
      if (info->manufacturer == NULL || info->productName == NULL) {
         abort();
      }
      SMBIOS_FreeHostInfo(info);
   }
   return 0;
}
