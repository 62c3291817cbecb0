/*
 * Descriptor text fed arbitrary bytes, read as a file's text and as the
 * plain text of an encrypted container: the reader either refuses it or
 * fills the object, never reads out of bounds or asserts.  What it accepts
 * the writer writes, and that text reads back to the same extents.
 */

#include <initializer_list>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "../lib/disklib/descriptorInt.h"
#include "diskDescriptor.h"
#include "runtimeHooks.h"

namespace {

void
Quiet(const char *, va_list)
{
}

DiskDescriptor *
NewDescriptor()
{
   DiskDescriptor *d = static_cast<DiskDescriptor *>(calloc(1, sizeof *d));
   d->fileName = strdup("/vm/disk.rkdk");
   d->ddb = DDB_Create();
   FileIO_Invalidate(&d->lock);
   return d;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool ready = false;
   if (!ready) {
      RuntimeHooks hooks = {};
      hooks.logV = Quiet;
      hooks.warningV = Quiet;
      RuntimeHooks_Install(&hooks);
      ready = true;
   }
   for (bool inMemory : {false, true}) {
      DiskDescriptor *d = NewDescriptor();
      if (DISKLIB_SUCCEEDED(
             DescriptorParseLines(reinterpret_cast<const char *>(data), size, inMemory, d))) {
         DynBuf text;
         DynBuf_Init(&text);
         if (DISKLIB_SUCCEEDED(DescriptorBuildText(d, &text))) {
            DiskDescriptor *again = NewDescriptor();
            DiskLibError err = DescriptorParseLines(static_cast<const char *>(DynBuf_Get(&text)),
                                                    DynBuf_GetSize(&text), false, again);
            if (DISKLIB_FAILED(err) || again->numExtents != d->numExtents ||
                again->CID != d->CID || again->createType != d->createType) {
               abort();
            }
            for (int32_t i = 0; i < d->numExtents; i++) {
               if (again->extents[i].numSectors != d->extents[i].numSectors ||
                   again->extents[i].type != d->extents[i].type) {
                  abort();
               }
            }
            Descriptor_Close(again);
         }
         DynBuf_Destroy(&text);
      }
      Descriptor_Close(d);
   }
   return 0;
}
