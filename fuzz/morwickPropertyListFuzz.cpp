/* Deserialising any bytes into a list, then serialising what was kept. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "morwickMsg.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   MorwickPropertyList list;
   MorwickPropertyList_Init(&list);
   MorwickPropertyList_SetString(&list, 7, "before");
   if (MorwickPropertyList_Deserialize(&list, data, size) == MORWICK_MSG_OK) {
      size_t outSize;
      uint8_t *out;
      if (MorwickPropertyList_Serialize(&list, false, &outSize, &out) == MORWICK_MSG_OK) {
         free(out);
      }
   } else if (list.first != nullptr) {
      abort(); /* a refused buffer empties the list */
   }
   MorwickPropertyList_RemoveAll(&list);
   return 0;
}
