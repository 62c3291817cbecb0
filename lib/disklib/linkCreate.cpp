/*
 * linkCreate.cpp --
 *
 *    A new link: checking a custom create request, the space its files
 *    need, creating the extent files through their kinds and writing the
 *    short first descriptor.
 */

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "aiomgr.h"
#include "diskDescriptor.h"
#include "diskLibSparse.h"
#include "diskLinkInt.h"
#include "dynbuf.h"
#include "file.h"
#include "fileIO.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

// Makes the files of a new link in steps whose order the caller keeps: the request is checked by
// DiskLinkCheckCreateParams, which DiskLinkCreate does not call itself, and the space can be asked
// for before anything is written. Creation then goes through each extent kind's operations table,
// passing the data key and the extent's start sector. The descriptor text is written last, into
// its own file or into the first extent's embedded area, or not at all for some legacy forms. If
// creating a later extent or the descriptor fails, the extents already made are removed again.
DiskLibError
Refuse(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Logs the reason and returns DISKLIBERR_INVAL, so that a check can refuse in one statement. A
// message longer than the buffer is cut at 255 characters.
DiskLibError
Refuse(const char *format, ...)
{
   NOT_TESTED();
   va_list args;
   va_start(args, format);
   char line[256];
   vsnprintf(line, sizeof line, format, args);
   va_end(args);
   // Passed as an argument, not as the format, since a percent sign in the finished text would be
   // interpreted again.
   Log("%s", line);
   return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
}

bool
IsLegacy(const DiskLibExtentCreateParam *p)
{
   // Wider than a test for DISK_SPARSE_LEGACY: whatever is not DISK_SPARSE_NEW counts. An extent
   // of type DISK_EXTENT_LEGACY_SANFS does not count, as it is not of the sparse type.
   return p->type == DISK_EXTENT_SPARSE && p->sparse.sparseLegacyType != DISK_SPARSE_NEW;
}

/* A kind's create-request check; kinds this build cannot make are refused. */
DiskLibError
KindCheck(const DiskLibExtentCreateParam *p)
{
   if (p->type == DISK_EXTENT_SPARSE) {
      return SparseCreate_CheckParams(p);
   }
   const DiskExtentOps *ops = DiskExtent_OpsForType(p->type);
   if (ops == NULL) {
      Log("DISKLIB-LINK  : No extent kind of type %u can be created\n", p->type);
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   return ops->checkCreateParams(p);
}

/* The first text of a hosted sparse file's embedded descriptor area. */
DiskLibError
WriteEmbeddedText(const char *fileName, const void *bytes, size_t length)
{
   // Opened for reading only to find where the area lies; the handle is closed again before
   // DescriptorWriteFile is given the same file by name.
   AIOMgrHandle *handle = NULL;
   AIOMgrError ae = AIOMgr_Open(&handle, fileName, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN,
                                AIOMGR_DEFAULT_BACKEND);
   if (ae != AIOMGR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, ae);
   }
   uint64_t offset = 0, size = 0, capacity = 0;
   bool found = SparseHeader_GetDescriptorInfo(handle, 0, &offset, &size, &capacity);
   AIOMgr_Close(handle);
   // A header can be found and still reserve no area; writing at offset 0 would then overwrite the
   // header itself.
   if (!found || offset == 0 || size == 0) {
      Log("DISKLIB-LINK  : '%s' has no descriptor area.\n", fileName);
      return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   }
   return DescriptorWriteFile(fileName, offset, size, bytes, length);
}

}  // namespace

DiskLibError
DiskLinkBuildCreateText(const DiskLibExtentCreateParam *extents, uint32_t numExtents,
                        const char *descriptorFile, uint32_t keyID, const char *keySafeText,
                        DynBuf *text)
{
   // The directory of the descriptor goes to each kind along with the extent, for the file name in
   // its line.
   char *dir = NULL;
   File_GetPathName(descriptorFile, &dir, NULL);
   // Zeroed, so that after an early stop the lines not reached have a NULL text, which the freeing
   // loop can pass to free.
   DescriptorCreateLine *lines =
      static_cast<DescriptorCreateLine *>(Util_SafeCalloc(numExtents, sizeof *lines));
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (uint32_t i = 0; i < numExtents && DISKLIB_SUCCEEDED(err); i++) {
      const DiskExtentOps *ops = DiskExtent_OpsForType(extents[i].type);
      char *line = NULL;
      if (ops == NULL) {
         err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
         break;
      }
      err = ops->makeCreateLine(&extents[i], dir, &line);
      lines[i].access = extents[i].perm;
      lines[i].numSectors = extents[i].length;
      // Stored before the error is looked at, so a text returned along with a failure is freed
      // too.
      lines[i].text = line;
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = Descriptor_BuildCreateText(keyID, keySafeText, lines, numExtents, text);
   }
   for (uint32_t i = 0; i < numExtents; i++) {
      free(const_cast<char *>(lines[i].text));
   }
   free(lines);
   free(dir);
   return err;
}

DiskLibError
DiskLinkCheckCreateParams(const DiskLibCreateParam *params)
{
   ASSERT(params != NULL);
   if (params->custom.numExtents < 1) {
      return Refuse("DISKLIB-LINK  : Invalid # of custom extents\n");
   }
   if (params->custom.extents == NULL) {
      return Refuse("DISKLIB-LINK  : Invalid custom extent descriptor list\n");
   }
   bool sawLegacy = false;
   bool sawOther = false;
   for (uint32_t i = 0; i < params->custom.numExtents; i++) {
      const DiskLibExtentCreateParam *p = &params->custom.extents[i];
      if (p->backingFile == NULL) {
         return Refuse("DISKLIB-LINK  : Invalid backing file for extent %d\n", (int)i);
      }
      // Relies on the access values being consecutive from read only to none.
      if (p->perm < DISK_EXTENT_ACCESS_READ_ONLY || p->perm > DISK_EXTENT_ACCESS_NONE) {
         return Refuse("DISKLIB-LINK  : Invalid permission for extent %d (%d)\n", (int)i,
                       (int)p->perm);
      }
      if (p->length == 0) {
         return Refuse("DISKLIB-LINK  : Invalid length for extent %d\n", (int)i);
      }
      DiskLibError err = KindCheck(p);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      bool sparse = p->type == DISK_EXTENT_SPARSE;
      // Without a descriptor file the first extent has to hold the descriptor or be a legacy form
      // that does without. A sparse first extent of the new type with embeddedDescSize 1 is
      // refused here, with 2 it passes.
      if (i == 0 && params->fileName == NULL) {
         bool carries = p->type == DISK_EXTENT_LEGACY_SANFS ||
                        (sparse && p->sparse.embeddedDescSize >= 2) ||
                        (sparse && p->sparse.sparseLegacyType == DISK_SPARSE_LEGACY);
         if (!carries) {
            return Refuse("DISKLIB-LINK  : Invalid/ambiguous descriptor specified (%d, %d)\n",
                          (int)p->type, sparse ? (int)p->sparse.sparseLegacyType : 0);
         }
      } else if (sparse && p->sparse.embeddedDescSize != 0) {
         // Reached by the first extent as well when a descriptor file is named, so there is one
         // place for the descriptor, not two.
         return Refuse("DISKLIB-LINK  : Invalid/ambiguous descriptor specified (%d)\n",
                       (int)p->type);
      }
      // Each extent is compared with the sorts seen before it, so a mixture is found in either
      // order: flat then legacy fails in the first branch, legacy then flat in the second.
      if (IsLegacy(p)) {
         if (sawOther) {
            return Refuse("DISKLIB-LINK  : Inconsistent legacy usage\n");
         }
         sawLegacy = true;
      } else {
         if (sawLegacy) {
            return Refuse("DISKLIB-LINK  : Inconsistent legacy usage (%d, %d)\n", (int)p->type,
                          sparse ? (int)p->sparse.sparseLegacyType : 0);
         }
         sawOther = true;
      }
   }
   return DISKLIBERR_SUCCESS;
}

void
DiskLinkCreateSpaceNeeded(const DiskLibCreateParam *params, DiskLibSpaceNeeded **spaceList,
                          bool *sizeSupported)
{
   ASSERT(params != NULL && spaceList != NULL && sizeSupported != NULL);
   if (params->fileName != NULL) {
      DiskLib_AddSpaceNeeded(spaceList, params->fileName, 1);
   }
   *sizeSupported = true;
   for (uint32_t i = 0; i < params->custom.numExtents; i++) {
      const DiskExtentOps *ops = DiskExtent_OpsForType(params->custom.extents[i].type);
      bool supported = true;
      // A type without operations adds nothing and counts as supported here; refusing it is left
      // to the parameter check.
      if (ops != NULL) {
         ops->createSpaceNeeded(&params->custom.extents[i], spaceList, &supported);
      }
      // The loop goes on after an unsupported size, so the space list still covers the remaining
      // extents.
      if (!supported) {
         *sizeSupported = false;
      }
   }
}

DiskLibError
DiskLinkCreate(const DiskLibCreateParam *params, DiskLibProgressFunc progressFn,
               void *progressData)
{
   ASSERT(params != NULL);
   const uint32_t count = params->custom.numExtents;
   const DiskLibExtentCreateParam *extents = params->custom.extents;
   // All names are tested before the first file is made. A collision therefore returns with
   // nothing to undo.
   for (uint32_t i = 0; i < count; i++) {
      const DiskLibExtentCreateParam *p = &extents[i];
      // These may name something that is already there: zero extents, flat extents that are not to
      // be created, and SANFS extents with flat.allocate set.
      bool mayExist = p->type == DISK_EXTENT_ZERO ||
                      (p->type == DISK_EXTENT_FLAT && p->flat.create == 0) ||
                      ((p->type == DISK_EXTENT_SANFS || p->type == DISK_EXTENT_SANFS_SPARSE) &&
                       p->flat.allocate != 0);
      if (!mayExist && File_Exists(p->backingFile)) {
         Log("DISKLIB-LINK  : File '%s' already exists.\n", p->backingFile);
         return DiskLib_MakeError(DISKLIBERR_FILEIO, FILEIO_OPEN_ERROR_EXIST);
      }
   }
   if (params->fileName != NULL && File_Exists(params->fileName)) {
      Log("DISKLIB-LINK  : File '%s' already exists.\n", params->fileName);
      return DiskLib_MakeError(DISKLIBERR_FILEIO, FILEIO_OPEN_ERROR_EXIST);
   }

   // Stays NULL without encryption; DiskLink_WriteNewDescriptor asserts that the key and the
   // encryption request agree.
   DiskLibDataKey *dataKey = NULL;
   if (params->encryption != NULL && params->encryption->encrypt) {
      DiskLibError err = DiskLibDataKey_Generate(params->encryption->cipher, &dataKey);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   uint64_t total = 0;
   for (uint32_t i = 0; i < count; i++) {
      total += extents[i].length;
   }
   DiskLibProgress *progress = DiskLinkProgressCreate(progressFn, progressData, total);

   DiskLibError err = DISKLIBERR_SUCCESS;
   uint32_t created = 0;
   uint64_t start = 0;
   // Counts the extents finished, which is also the range the cleanup goes through. The start
   // sector is the sum of the lengths before: lengths 100 and 200 start at 0 and 100.
   for (; created < count; created++) {
      const DiskExtentOps *ops = DiskExtent_OpsForType(extents[created].type);
      if (ops == NULL) {
         err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
         break;
      }
      err = ops->create(&extents[created], dataKey, start, progress);
      if (DISKLIB_FAILED(err)) {
         break;
      }
      start += extents[created].length;
   }
   free(progress);
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLink_WriteNewDescriptor(params, dataKey);
   }
   // Released only after the descriptor is written, because that step still adds the key to the
   // key list and seals it.
   DiskLibDataKey_Release(dataKey);
   if (DISKLIB_FAILED(err)) {
      // The extent whose create failed is outside this range; its leftovers are for its own kind
      // to handle.
      for (uint32_t i = 0; i < created; i++) {
         const DiskLibExtentCreateParam *p = &extents[i];
         // A flat extent with create 0 was supplied by the caller, so its data must survive a
         // failed creation.
         bool made = !(p->type == DISK_EXTENT_FLAT && p->flat.create == 0);
         if (made && File_IsFile(p->backingFile)) {
            File_Unlink(p->backingFile);
         }
      }
   }
   return err;
}

DiskLibError
DiskLink_WriteNewDescriptor(const DiskLibCreateParam *params, DiskLibDataKey *dataKey)
{
   ASSERT(params != NULL && params->custom.numExtents > 0);
   const DiskLibExtentCreateParam *first = &params->custom.extents[0];
   DiskLibEncryptionInfo *enc = params->encryption;
   bool encrypted = enc != NULL && enc->encrypt;
   ASSERT(encrypted == (dataKey != NULL));

   // LEGACY_SANFS gets no text even when a descriptor file is named; a legacy sparse extent goes
   // without only if there is no such file and no embedded area.
   bool noText = first->type == DISK_EXTENT_LEGACY_SANFS ||
                 (params->fileName == NULL && first->type == DISK_EXTENT_SPARSE &&
                  first->sparse.embeddedDescSize == 0 &&
                  first->sparse.sparseLegacyType == DISK_SPARSE_LEGACY);
   if (noText) {
      Log("DISKLIB-LINK  : \"%s\" : creation successful.\n", first->backingFile);
      return DISKLIBERR_SUCCESS;
   }
   /* Without a file of its own the text goes into the first extent's embedded area. */
   const char *textFile = params->fileName != NULL ? params->fileName : first->backingFile;
   // Guards the embedded write for callers that did not run the parameter check.
   if (params->fileName == NULL &&
       (first->type != DISK_EXTENT_SPARSE || first->sparse.embeddedDescSize == 0)) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }

   uint32_t keyID = 0;
   char *keySafeText = NULL;
   if (encrypted) {
      ASSERT(enc->cipher != NULL && enc->userRing != NULL && enc->keyList != NULL);
      keyID = DiskLib_NewContentID();
      // Added before sealing, so that the exported key safe contains the new disk's key.
      DiskLibDataKeyList_Add(enc->keyList, keyID, dataKey);
      KeySafe *safe = NULL;
      DiskLibError err = DiskLibDataKeyList_Seal(enc->userRing, enc->keyList, &safe);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      size_t length = 0;
      KeySafeError ke = KeySafe_Export(safe, &keySafeText, &length);
      // Destroyed before the export result is looked at, which covers success and failure alike.
      KeySafe_Destroy(safe);
      if (ke != KEYSAFE_ERROR_SUCCESS) {
         return DiskLib_MakeError(DISKLIBERR_KEYSAFE, ke);
      }
   }

   DynBuf text;
   DynBuf_Init(&text);
   DiskLibError err = DiskLinkBuildCreateText(params->custom.extents, params->custom.numExtents,
                                              textFile, keyID, keySafeText, &text);
   // The text is already built, so the exported key safe is no longer needed; without encryption
   // this is NULL.
   free(keySafeText);
   if (DISKLIB_SUCCEEDED(err) && params->fileName == NULL) {
      err = WriteEmbeddedText(textFile, DynBuf_Get(&text), DynBuf_GetSize(&text));
      if (DISKLIB_SUCCEEDED(err)) {
         Log("DISKLIB-LINK  : \"%s\" : creation successful.\n", textFile);
      }
   }
   // The embedded case ends here in success or failure; from this point on there is a descriptor
   // file to create.
   if (DISKLIB_FAILED(err) || params->fileName == NULL) {
      DynBuf_Destroy(&text);
      return err;
   }
   FileIODescriptor file;
   FileIO_Invalidate(&file);
   int access = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
   if (DiskLib_Options()->diskLocking) {
      access |= FILEIO_OPEN_LOCKED;
   }
   FileIOResult fr = FileIO_Open(&file, params->fileName, access, FILEIO_OPEN_CREATE_SAFE);
   if (fr != FILEIO_SUCCESS) {
      NOT_TESTED();
      err = DiskLib_FileIOErrorToError(fr);
   } else {
      size_t done = 0;
      fr = FileIO_Write(&file, DynBuf_Get(&text), DynBuf_GetSize(&text), &done);
      // Synced only after a complete write, so success means the descriptor was also flushed.
      if (fr == FILEIO_SUCCESS && FileIO_Sync(&file) != 0) {
         fr = FILEIO_ERROR;
      }
      // Closed in every case, but a close error counts only if nothing failed before, which keeps
      // the first error for the caller.
      if (FileIO_Close(&file) != 0 && fr == FILEIO_SUCCESS) {
         fr = FILEIO_ERROR;
      }
      if (fr != FILEIO_SUCCESS) {
         NOT_TESTED();
         err = DiskLib_FileIOErrorToError(fr);
         // A partly written descriptor is removed here, since the cleanup in DiskLinkCreate covers
         // only extent files.
         File_Unlink(params->fileName);
      }
   }
   DynBuf_Destroy(&text);
   if (DISKLIB_SUCCEEDED(err)) {
      Log("DISKLIB-LINK  : \"%s\" : creation successful.\n", params->fileName);
   }
   return err;
}
