/*
 * diskLibDump.cpp --
 *
 *    The log dumps of create requests and their extent records.  The line
 *    texts are read by people and by support scripts; they keep their
 *    historical spelling.
 */

#include <stdlib.h>

#include "diskLibCreate.h"
#include "runtimeHooks.h"

static const char *
Bool(uint8_t value)
{
   // Any non-zero byte reads as true, not just 1.
   return value ? "TRUE" : "FALSE";
}

// Handing a null pointer to a %s conversion is undefined in C, so optional strings pass through
// here before they are logged.
static const char *
Str(const char *text)
{
   return text != NULL ? text : "(null)";
}

static const char *
PermText(uint32_t perm)
{
   switch (perm) {
   case DISK_EXTENT_ACCESS_READ_ONLY:
      return "Read Only";
   case DISK_EXTENT_ACCESS_READ_WRITE:
      return "Read/Write";
   case DISK_EXTENT_ACCESS_NONE:
      return "No Access";
   default:
      // An unknown value is named as invalid instead of stopping the dump, since a request with
      // bad fields is one that a reader may want to see. The two functions below do the same.
      return "*INVALID*";
   }
}

static const char *
ExtentTypeText(uint32_t type)
{
   switch (type) {
   case DISK_EXTENT_SPARSE:
      return "SPARSE";
   case DISK_EXTENT_FLAT:
      return "FLAT";
   case DISK_EXTENT_SANFS:
      return "SANFS";
   default:
      return "*INVALID*";
   }
}

static const char *
SparseLegacyText(uint32_t type)
{
   switch (type) {
   case DISK_SPARSE_NEW:
      return "NEW";
   case DISK_SPARSE_LEGACY:
      return "LEGACY";
   default:
      return "*INVALID*";
   }
}

static void
DumpLegacyMagic(const DiskLibLegacyMagic *m)
{
   // The legacy record is optional, and its absence gets a line of its own so that it shows in the
   // log.
   if (m == NULL) {
      Log("legacyMagic: (NULL)\n");
      return;
   }
   Log("legacyMagic.isRoot: %s\n", Bool(m->isRoot));
   Log("legacyMagic.generation: %d\n", (int)m->generation);
   Log("legacyMagic.driveType: %s\n", Str(m->driveType));
   Log("legacyMagic.virtualHWVersion: %d\n", (int)m->virtualHWVersion);
   Log("legacyMagic.toolsVersion: %d\n", (int)m->toolsVersion);
   Log("legacyMagic.diskNum: %d\n", (int)m->diskNum);
   Log("legacyMagic.numDisks: %d\n", (int)m->numDisks);
   // isRoot decides which of root and child is read. A root logs its own geometry; a child logs
   // the generation and file name of its parent. The remaining lines are common to both.
   if (m->isRoot) {
      Log("legacyMagic.totalCylinders: %d\n", (int)m->root.totalCylinders);
      Log("legacyMagic.totalHeads: %d\n", (int)m->root.totalHeads);
      Log("legacyMagic.totalSectors: %d\n", (int)m->root.totalSectors);
   } else {
      Log("legacyMagic.parentGeneration: %d\n", (int)m->child.parentGeneration);
      // The precision limits the output to the size of the field, so a name that fills it without
      // a terminating zero is not read past its end.
      Log("legacyMagic.parentFileName: %.*s\n", (int)sizeof m->child.parentFileName,
          m->child.parentFileName);
   }
   Log("legacyMagic.totalCapacity: %d\n", (int)m->totalCapacity);
   Log("legacyMagic.singleCOWDiskSize: %d\n", (int)m->singleCOWDiskSize);
}

// Logs the fields shared by all extents, then those that the type selects. p itself must not be
// null, though its backing file may be. It is also called for each extent of a custom disk.
void
DiskLib_DumpExtentCreateParams(const DiskLibExtentCreateParam *p)
{
   Log("DiskLibExtentCreateParam: %p\n", (const void *)p);
   Log("----------------------------------\n");
   Log("backingFile: %s\n", Str(p->backingFile));
   Log("perm: %s\n", PermText(p->perm));
   // The cast to long long matches the %lld conversion whatever integer type the field has, as a
   // variable argument is not converted to fit the format.
   Log("length: %lld\n", (long long)p->length);
   /* Its own line, so the fields below do not run into it. */
   Log("type: %s\n", ExtentTypeText(p->type));
   // The type picks which set of fields is valid to read, so a new extent type needs a case here
   // as well as in ExtentTypeText.
   switch (p->type) {
   case DISK_EXTENT_SPARSE:
      Log("grainSize: %lld\n", (long long)p->sparse.grainSize);
      Log("embeddedDescSize: %lld\n", (long long)p->sparse.embeddedDescSize);
      Log("sparseLegacyType: %s\n", SparseLegacyText(p->sparse.sparseLegacyType));
      Log("dynamicAllocGT: %s\n", Bool(p->sparse.dynamicAllocGT));
      DumpLegacyMagic(p->sparse.legacyMagic);
      break;
   case DISK_EXTENT_FLAT:
      Log("allocate: %s\n", Bool(p->flat.allocate));
      Log("create: %s\n", Bool(p->flat.create));
      Log("backingFileOffset: %lld\n", (long long)p->flat.backingFileOffset);
      break;
   case DISK_EXTENT_SANFS:
      Log("No SANFS Fields Yet\n");
      break;
   // The type line above has already said that the value is invalid, and no type-specific field
   // can be relied on.
   default:
      break;
   }
}

void
DiskLib_DumpCreateParams(const DiskLibCreateParam *p)
{
   Log("DiskLibCreateParam: %p\n", (const void *)p);
   Log("----------------------------\n");
   // The range is checked before the conversion, so a value outside it is logged as a number
   // instead of being looked up.
   if (p->adapterType >= DISK_ADAPTER_IDE && p->adapterType <= DISK_ADAPTER_LAST) {
      char *word = DiskLib_AdapterTypeToString(p->adapterType);
      Log("AdapterType: %s\n", word);
      // The word is allocated for the caller, unlike the create type's word below, which belongs
      // to its table entry and is not freed.
      free(word);
   } else {
      Log("AdapterType: *INVALID* (%d)\n", (int)p->adapterType);
   }
   const DiskCreateTypeInfo *type = DiskLib_CreateTypeInfo(p->createType);
   // The create type decides which of the remaining fields mean something, so without a known one
   // the dump ends here.
   if (type == NULL) {
      Log("CreateType: *INVALID* (%d)\n", (int)p->createType);
      return;
   }
   Log("CreateType: %s\n", type->word);

   switch (p->createType) {
   case DISK_CREATETYPE_CUSTOM:
      Log("descriptorFile: %s\n", Str(p->fileName));
      Log("numExtents: %d\n", (int)p->custom.numExtents);
      Log("extent: %p\n", (const void *)p->custom.extents);
      // The pointer is tested as well as the count, so a request that claims extents but carries
      // none still logs both values above and then stops. With numExtents at 2 and a valid array,
      // two full extent dumps follow in array order.
      for (uint32_t i = 0; p->custom.extents != NULL && i < p->custom.numExtents; i++) {
         DiskLib_DumpExtentCreateParams(&p->custom.extents[i]);
      }
      break;
   case DISK_CREATETYPE_MONOLITHIC_SPARSE:
      Log("fileName: %s\n", Str(p->fileName));
      Log("capacity: %lld\n", (long long)p->capacity);
      Log("grainSize: %lld\n", (long long)p->grainSize);
      break;
   // Both flat kinds are described by the same fields; whether space is allocated takes the place
   // of the grain size that the sparse kinds log.
   case DISK_CREATETYPE_MONOLITHIC_FLAT:
   case DISK_CREATETYPE_SPLIT_FLAT:
      Log("descriptorFile: %s\n", Str(p->fileName));
      Log("capacity: %lld\n", (long long)p->capacity);
      Log("allocate: %s\n", Bool(p->allocate));
      break;
   case DISK_CREATETYPE_LEGACY_SPARSE:
      Log("fileName: %s\n", Str(p->fileName));
      Log("capacity: %lld\n", (long long)p->capacity);
      Log("dynamicAllocGT: %s\n", Bool(p->dynamicAllocGT));
      break;
   case DISK_CREATETYPE_SPLIT_SPARSE:
      Log("descriptorFile: %s\n", Str(p->fileName));
      Log("capacity: %lld\n", (long long)p->capacity);
      Log("grainSize: %lld\n", (long long)p->grainSize);
      break;
   case DISK_CREATETYPE_SANFS:
   case DISK_CREATETYPE_SANFS_SPARSE:
      Log("descriptorFile: %s\n", Str(p->fileName));
      Log("cpacity: %lld\n", (long long)p->capacity);
      break;
   // Known create types without a case, the partitioned device among them, log just their adapter
   // and type.
   default:
      break;
   }
}
