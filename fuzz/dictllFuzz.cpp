/*
 * The dictionary line reader fed arbitrary bytes: splitting a buffer into
 * lines must stay inside it and make progress, every assignment it finds
 * must write back as one line that reads as the same name and value.
 */

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "dictll.h"

static void
Check(bool cond)
{
   if (!cond) {
      abort();
   }
}

static void
CheckRoundTrip(const char *name, const char *value)
{
   // The reader's names may hold a CR, which the writer's check refuses
   // for new names only because a CR looks like a line end to a person.
   Check(DictLL_IsValidName(name) || strchr(name, '\r') != NULL);
   DynBuf buf;
   DynBuf_Init(&buf);
   Check(DictLL_MarshalLine(&buf, name, value));
   const char *text = static_cast<const char *>(DynBuf_Get(&buf));
   size_t size = DynBuf_GetSize(&buf);
   Check(size > 0 && text[size - 1] == '\n');
   char *line, *name2, *value2;
   const char *next = DictLL_UnmarshalLine(text, size, &line, &name2, &value2);
   Check(next == text + size);
   Check(name2 != NULL && strcmp(name, name2) == 0);
   Check(value2 != NULL && strcmp(value, value2) == 0);
   free(line);
   free(name2);
   free(value2);
   DynBuf_Destroy(&buf);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const char *p = reinterpret_cast<const char *>(data);
   size_t left = size;
   while (true) {
      char *line, *name, *value;
      const char *next = DictLL_UnmarshalLine(p, left, &line, &name, &value);
      if (next == NULL) {
         Check(left == 0);
         break;
      }
      Check(next > p && next <= p + left);
      Check(line != NULL);
      Check((name == NULL) == (value == NULL));
      if (name != NULL) {
         CheckRoundTrip(name, value);
      }
      free(line);
      free(name);
      free(value);
      left -= (size_t)(next - p);
      p = next;
   }
   return 0;
}
