/*
 * descriptorText.cpp --
 *
 *    The writer of descriptor text (the full form and a new link's short
 *    first form) and the changes that keep text safe to write.
 */

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "descriptorInt.h"
#include "diskDescriptor.h"
#include "panic.h"
#include "str.h"
#include "util.h"

namespace {

// Produces descriptor text in a DynBuf and guards the strings that go into it. DescriptorBuildText
// writes a whole DiskDescriptor, Descriptor_BuildCreateText a shorter text from extent lines the
// caller made. Both finish their checks before the first Append, so a refused call leaves the
// buffer as it was. Strings are written without escapes, so one that would break its line is
// refused instead. The two setters check a value before storing it and mark the descriptor dirty.
const char kDDBHeading[] = "\n# The Disk Data Base \n#DDB\n\n";

const char *
AccessWord(uint32_t access)
{
   switch (access) {
   case DISK_EXTENT_ACCESS_READ_ONLY:
      return "RDONLY";
   case DISK_EXTENT_ACCESS_READ_WRITE:
      return "RW";
   case DISK_EXTENT_ACCESS_NONE:
      return "NOACCESS";
   default:
      return "XXX";
   }
}

const char *
TypeWord(uint32_t type)
{
   /* "R2K" is written as it is read, so a rewritten descriptor keeps the
    * extent rather than a word no reader takes. */
   static const char *const words[] = {"SPARSE", "FLAT", "ZERO", "SANFS", "VPCSPARSE", "NBD",
                                       "VPCFLAT", "LEGACYSANFS", "SANFSSPARSE", "EMPTY", "R2K"};
   // Indexed by the type's value, so the words must stay in the order of the DISK_EXTENT_
   // constants.
   return type < sizeof words / sizeof words[0] ? words[type] : "XXX";
}

void
Append(DynBuf *buffer, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

void
Append(DynBuf *buffer, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   size_t length = 0;
   char *text = Str_Vasprintf(&length, fmt, args);
   va_end(args);
   ASSERT_MEM_ALLOC(text);
   VERIFY(DynBuf_Append(buffer, text, length));
   free(text);
}

/* Text that would end its line early. */
bool
BreaksLine(const char *text)
{
   // NULL passes, since the writer can leave out or empty a missing string.
   return text != NULL && strpbrk(text, "\r\n") != NULL;
}

}  // namespace

const char *
DescriptorEmbeddedWord(const DiskDescriptor *desc)
{
   // The trailing blank belongs to the word, because LogParseFailure prints it straight before
   // "descriptor file".
   return desc->descriptorOffset != 0 && desc->descriptorSize != 0 ? "embedded " : "";
}

DiskLibError
DescriptorBuildText(const DiskDescriptor *desc, DynBuf *buffer)
{
   // A line feed inside the hint or a location would start a new line that the parser reads on its
   // own.
   if (BreaksLine(desc->parentFileNameHint)) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   for (int32_t i = 0; i < desc->numExtents; i++) {
      if (BreaksLine(desc->extents[i].location)) {
         return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
      }
   }
   char **keys = DDB_GetKeys(desc->ddb);
   char **values = NULL;
   size_t numKeys = 0;
   while (keys[numKeys] != NULL) {
      numKeys++;
   }
   // The extra slot keeps the size above zero for an empty database.
   values = static_cast<char **>(Util_SafeCalloc(numKeys + 1, sizeof *values));
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (size_t i = 0; i < numKeys; i++) {
      values[i] = DDB_Get(desc->ddb, keys[i]);
      // SplitKeyLine cuts at the first =, so a key a=b would be read back as ddb.a with the wrong
      // value.
      if (BreaksLine(keys[i]) || strchr(keys[i], '=') != NULL || BreaksLine(values[i])) {
         err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
      }
   }
   char *safeText = NULL;
   if (DISKLIB_SUCCEEDED(err) && desc->dataKeySafe != NULL) {
      size_t safeLength = 0;
      // Exported before any text goes out, so a failure cannot leave half a descriptor in the
      // buffer.
      KeySafeError ke = KeySafe_Export(desc->dataKeySafe, &safeText, &safeLength);
      if (ke != KEYSAFE_ERROR_SUCCESS) {
         err = DiskLib_MakeError(DISKLIBERR_KEYSAFE, ke);
      }
   }

   if (DISKLIB_SUCCEEDED(err)) {
      // A create type outside the range gives an empty word, duplicated so that both cases are
      // freed alike.
      char *typeWord = desc->createType >= DISK_CREATETYPE_CUSTOM &&
                             desc->createType <= DISK_CREATETYPE_LAST
                          ? DiskLib_CreateTypeToString(desc->createType)
                          : UTIL_STRDUP("");
      Append(buffer,
             "# Disk DescriptorFile\nversion=%d\nCID=%08x\nparentCID=%08x\n"
             "createType=\"%s\"\n",
             desc->version, desc->CID, desc->parentCID, typeWord);
      free(typeWord);
      if (desc->keyID != 0) {
         Append(buffer, "keyID=%08x\n", desc->keyID);
      }
      if (safeText != NULL) {
         Append(buffer, "encryptionKeys=\"%s\"\n", safeText);
      }
      if (desc->parentFileNameHint != NULL) {
         Append(buffer, "parentFileNameHint=\"%s\"\n", desc->parentFileNameHint);
      } else {
         Append(buffer, "\n");
      }
      Append(buffer, "# Extent description\n");
      for (int32_t i = 0; i < desc->numExtents; i++) {
         const DescriptorExtent *ext = &desc->extents[i];
         // The location is printed as stored, with the quotes it was read with.
         Append(buffer, "%s %llu %s %s\n", AccessWord(ext->access),
                (unsigned long long)ext->numSectors, TypeWord(ext->type),
                ext->location != NULL ? ext->location : "");
      }
      Append(buffer, "%s", kDDBHeading);
      for (size_t i = 0; i < numKeys; i++) {
         Append(buffer, "ddb.%s = \"%s\"\n", keys[i], values[i] != NULL ? values[i] : "");
      }
   }

   free(safeText);
   for (size_t i = 0; i < numKeys; i++) {
      free(keys[i]);
      free(values[i]);
   }
   free(keys);
   free(values);
   return err;
}

// Writes the version, the optional key lines, the extents and an empty database section. There is
// no createType line, so DescriptorParseLines derives the type from the descriptor's offset.
DiskLibError
Descriptor_BuildCreateText(uint32_t keyID, const char *keySafeText,
                           const DescriptorCreateLine *lines, uint32_t numLines,
                           DynBuf *buffer)
{
   if (keySafeText != NULL && !DiskLib_IsDescriptorSafeText(keySafeText)) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   for (uint32_t i = 0; i < numLines; i++) {
      const char *text = lines[i].text;
      // n is 0 for NULL and for empty text, and that test comes first below so that n - 1 cannot
      // wrap.
      size_t n = text != NULL ? strlen(text) : 0;
      /* One line per extent, ending in its own line feed. */
      if (n == 0 || text[n - 1] != '\n' || strpbrk(text, "\r") != NULL ||
          memchr(text, '\n', n - 1) != NULL || lines[i].numSectors == 0 ||
          lines[i].numSectors > (uint64_t)INT64_MAX) {
         return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
      }
   }
   // Text with keys is version 2, the highest that ApplyKey accepts.
   Append(buffer, "# Disk Descriptor file\nversion=%d\n", keySafeText != NULL ? 2 : 1);
   if (keySafeText != NULL) {
      Append(buffer, "keyID=%08x\nencryptionKeys=\"%s\"\n", keyID, keySafeText);
   }
   Append(buffer, "# Extent description\n");
   for (uint32_t i = 0; i < numLines; i++) {
      // The text brings the type, the location and the line feed: 2048 sectors, read-write, with
      // FLAT "a.vmdk" 0 gives RW 2048 FLAT "a.vmdk" 0.
      Append(buffer, "%s %lld %s", AccessWord(lines[i].access),
             (long long)lines[i].numSectors, lines[i].text);
   }
   Append(buffer, "%s", kDDBHeading);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
Descriptor_SetDDB(DiskDescriptor *desc, const char *key, const char *value)
{
   ASSERT(desc != NULL);
   // An empty key would be written as a bare ddb. prefix, which ApplyKey does not take as an
   // entry.
   if (!DiskLib_IsDescriptorSafeKey(key) || key[0] == '\0' ||
       !DiskLib_IsDescriptorSafeText(value)) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   DDB_Set(desc->ddb, key, value);
   desc->dirty = true;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
Descriptor_SetParentFileNameHint(DiskDescriptor *desc, const char *hint)
{
   ASSERT(desc != NULL);
   if (hint != NULL && !DiskLib_IsDescriptorSafeText(hint)) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   // A NULL hint removes the stored one. The old string is freed before the new one is copied, so
   // hint must not point into it.
   free(desc->parentFileNameHint);
   desc->parentFileNameHint = hint != NULL ? UTIL_STRDUP(hint) : NULL;
   desc->dirty = true;
   return DISKLIBERR_SUCCESS;
}
