/*
 * descriptorFile.cpp --
 *
 *    The descriptor object's life: recognising what a path is, reading its
 *    text, the lock that guards the link's files, opening the extents the
 *    text names, writing the descriptor back and freeing it.
 */

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "descriptorInt.h"
#include "diskDescriptor.h"
#include "diskLibNetwork.h"
#include "diskLibSparse.h"
#include "diskLibTempCopy.h"
#include "diskLibVpc.h"
#include "file.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

/* The longest descriptor directory an extent is opened from. */
const size_t kMaxDirectory = 4096;

/*
 * The text of the descriptor: the whole file, or the embedded area.  A
 * line of an embedded text that runs past the area's end is dropped.
 */
DiskLibError
ReadText(const DiskDescriptor *desc, char **text, size_t *length)
{
   *text = NULL;
   *length = 0;
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   if (FileIO_Open(&fd, desc->fileName, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN) !=
       FILEIO_SUCCESS) {
      return DiskLib_ErrnoToError(errno);
   }
   int64_t fileSize = FileIO_GetSize(&fd);
   if (fileSize < 0) {
      int e = errno;
      FileIO_Close(&fd);
      return DiskLib_ErrnoToError(e);
   }
   uint64_t offset = desc->descriptorOffset;
   uint64_t want;
   // A text in a file of its own is read whole, whatever descriptorSize holds. An embedded area is
   // cut to what the file still has past the offset: with offset 512, size 10240 and a file of
   // 5000 bytes, want becomes 4488. An offset at or past the end gives want 0, which is an empty
   // text and not an error.
   if (offset == 0) {
      want = (uint64_t)fileSize;
   } else {
      want = desc->descriptorSize;
      uint64_t left = (uint64_t)fileSize > offset ? (uint64_t)fileSize - offset : 0;
      if (want > left) {
         want = left;
      }
   }
   if (want > DESCRIPTOR_MAX_TEXT_SIZE) {
      FileIO_Close(&fd);
      Log("DISKLIB-DSCPTR: Descriptor text of %llu bytes is too large.\n",
          (unsigned long long)want);
      return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   }
   // The extra byte holds the terminator written at buf[n], so even an empty text gives the caller
   // a buffer to free.
   char *buf = static_cast<char *>(Util_SafeMalloc((size_t)want + 1));
   if (want != 0 && FileIO_Pread(&fd, buf, (size_t)want, offset) != FILEIO_SUCCESS) {
      // errno is saved first because free and the close may change it.
      int e = errno;
      free(buf);
      FileIO_Close(&fd);
      return DiskLib_ErrnoToError(e);
   }
   FileIO_Close(&fd);
   size_t n = (size_t)want;
   // Trimming needs a file that goes on past the area; a last line that simply ends with the file
   // is kept. An area holding "a=1\nb=2" with more bytes behind it gives n = 4, the text "a=1\n".
   // Zero padding after the last newline goes the same way, and an area with no newline becomes
   // empty.
   if (offset != 0 && n != 0 && buf[n - 1] != '\n' && offset + want < (uint64_t)fileSize) {
      while (n > 0 && buf[n - 1] != '\n') {
         n--;
      }
   }
   buf[n] = '\0';
   *text = buf;
   *length = n;
   return DISKLIBERR_SUCCESS;
}

/* The first line that is not ignorable is "version=<number>", exactly so spelt. */
bool
LooksLikeText(const char *text, size_t length)
{
   const char *p = text;
   const char *end = text + length;
   while (p < end) {
      const char *eol = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
      size_t n = eol != NULL ? (size_t)(eol - p) : (size_t)(end - p);
      // A line is judged by its first 1024 bytes at most. The step to the next line uses eol, not
      // n, so the rest of a long line is skipped and not taken for a new one.
      if (n > 1024) {
         n = 1024;
      }
      // Empty lines, comments and lines starting with a zero byte are ignorable at once. The loop
      // adds lines of blanks: it stops at the first other character, and sets the flag when the
      // last byte examined is still a blank.
      bool ignorable = n == 0 || p[0] == '#' || p[0] == '\0';
      for (size_t i = 0; !ignorable && i < n; i++) {
         if (p[i] != ' ' && p[i] != '\t' && p[i] != '\r') {
            break;
         }
         ignorable = i + 1 == n;
      }
      if (!ignorable) {
         // Nine bytes are the eight of "version=" and at least one for the number. The first line
         // that counts decides the answer, so a later "version=" line cannot rescue the text.
         if (n < 9 || strncmp(p, "version=", 8) != 0) {
            return false;
         }
         size_t i = 8;
         while (i < n && (p[i] == ' ' || p[i] == '\t')) {
            i++;
         }
         if (i < n && (p[i] == '+' || p[i] == '-')) {
            i++;
         }
         // Blanks and one sign may stand before the number, and one digit is enough: "version=1"
         // and "version= +1" pass, "version=x" and "version =1" do not.
         return i < n && p[i] >= '0' && p[i] <= '9';
      }
      p = eol != NULL ? eol + 1 : end;
   }
   return false;
}

/*
 * What the file's first bytes say it is.  *decided is false when only its
 * text can tell.
 */
DiskLibError
ProbeFile(DiskDescriptor *desc, AIOMgrHandle *handle, bool *decided)
{
   *decided = true;
   // A failed read here ends the whole probe with its error, while success with a NULL header
   // means another format and lets the probe go on.
   COWDiskHeader *cowd = NULL;
   DiskLibError err = COWDHeader_Read(handle, &cowd);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   if (cowd != NULL) {
      free(cowd);
      desc->kind = DESCRIPTOR_COWD;
      return DISKLIBERR_SUCCESS;
   }
   SparseExtentHeader *hosted = NULL;
   // Unlike the probe above, a failure here just means that this is no hosted sparse extent, and
   // the next format is tried.
   if (DISKLIB_SUCCEEDED(SparseHeader_Read(handle, 0, &hosted))) {
      free(hosted);
      uint64_t offset = 0, size = 0, capacity = 0;
      // A sparse extent without a usable descriptor area is settled as invalid here, so its binary
      // content never reaches the text tests in DescriptorDetermineType.
      if (!SparseHeader_GetDescriptorInfo(handle, 0, &offset, &size, &capacity) ||
          offset == 0 || size == 0 || size > DESCRIPTOR_MAX_TEXT_SIZE) {
         desc->kind = DESCRIPTOR_INVALID;
         return DISKLIBERR_SUCCESS;
      }
      // These two values steer the later reads and writes to the embedded area. A nonzero offset
      // is what marks a descriptor as embedded; zero means the text is the whole file.
      desc->descriptorOffset = offset;
      desc->descriptorSize = size;
      desc->kind = DescriptorIsEncrypted(handle, offset, size) ? DESCRIPTOR_ENCRYPTED
                                                                : DESCRIPTOR_NORMAL;
      return DISKLIBERR_SUCCESS;
   }
   /* The dynamic probe first: a dynamic image also ends in a footer. */
   if (VpcSparse_Probe(handle)) {
      desc->kind = DESCRIPTOR_VPCSPARSE;
      return DISKLIBERR_SUCCESS;
   }
   if (VpcFlat_Probe(handle)) {
      desc->kind = DESCRIPTOR_VPCFLAT;
      return DISKLIBERR_SUCCESS;
   }
   /* A file on a shared-storage volume; this platform has none. */
   if (DiskLib_IsVmfsFile(desc->fileName)) {
      desc->kind = DESCRIPTOR_SANFS;
      return DISKLIBERR_SUCCESS;
   }
   uint64_t fileSize = 0;
   AIOMgrError ae = AIOMgr_GetSize(handle, &fileSize);
   if (ae != AIOMGR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, ae);
   }
   // The sealed container is looked for after the binary formats, over the whole file. An empty
   // file skips the test and is left to the text checks.
   if (fileSize != 0 && DescriptorIsEncrypted(handle, 0, fileSize)) {
      desc->kind = DESCRIPTOR_ENCRYPTED;
      desc->descriptorOffset = 0;
      desc->descriptorSize = fileSize;
      return DISKLIBERR_SUCCESS;
   }
   *decided = false;
   return DISKLIBERR_SUCCESS;
}

}  // namespace

// Sets desc->kind, and the offset and size where they apply, by going from the cheapest evidence
// to the costliest: the name, the first bytes, the older line format, then the text. A file that
// opens but fits nothing returns success with DESCRIPTOR_INVALID, so callers must look at the kind
// as well as the result.
DiskLibError
DescriptorDetermineType(DiskDescriptor *desc, uint32_t openFlags)
{
   const char *name = desc->fileName;
   if (DiskLib_IsBlklstName(name)) {
      desc->kind = DESCRIPTOR_BLKLST;
      return DISKLIBERR_SUCCESS;
   }
   if (DiskLib_IsNbdName(name)) {
      desc->kind = DESCRIPTOR_NBD;
      return DISKLIBERR_SUCCESS;
   }

   // The probe opens with the access and locking the caller asked for, so a file that cannot be
   // opened that way is refused here, before any extent is opened.
   int access = (openFlags & DISKLIB_OPEN_READ_ONLY) != 0
                   ? FILEIO_OPEN_ACCESS_READ
                   : FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
   if (DiskLib_Options()->diskLocking && (openFlags & DISKLIB_OPEN_LOCK) != 0) {
      access |= FILEIO_OPEN_LOCKED;
   }
   AIOMgrHandle *handle = NULL;
   AIOMgrError ae = AIOMgr_Open(&handle, name, access, FILEIO_OPEN, AIOMGR_DEFAULT_BACKEND);
   if (ae != AIOMGR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, ae);
   }
   bool decided = false;
   DiskLibError err = ProbeFile(desc, handle, &decided);
   AIOMgr_Close(handle);
   if (DISKLIB_FAILED(err) || decided) {
      return err;
   }

   /* The older line format is told by its keywords before the "version=" test. */
   FILE *stream = fopen(name, "r");
   if (stream != NULL) {
      bool isPlain = false;
      bool legacy = LegacyDescriptorTest(stream, &isPlain);
      fclose(stream);
      if (legacy) {
         desc->kind = DESCRIPTOR_LEGACY;
         return DISKLIBERR_SUCCESS;
      }
   }

   /* A text descriptor of its own. */
   char *text = NULL;
   size_t length = 0;
   err = ReadText(desc, &text, &length);
   // A text that cannot be read, or is longer than the limit, counts as an invalid descriptor;
   // Descriptor_Open then reports DISKLIBERR_INVALIDDISK and not the read error.
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-DSCPTR:DescriptorDetermineType: Unexpected error opening '%s': %d\n", name,
          errno);
      desc->kind = DESCRIPTOR_INVALID;
      return DISKLIBERR_SUCCESS;
   }
   desc->kind = LooksLikeText(text, length) ? DESCRIPTOR_NORMAL : DESCRIPTOR_INVALID;
   free(text);
   return DISKLIBERR_SUCCESS;
}

// Takes the lock that stands for the link's files and leaves it in desc->lock until
// DescriptorUnlock. The lock flag is added only when the library option and the caller both ask
// for locking; FileIO_Lock is called either way, and lock.locked tells whether a lock is really
// held.
DiskLibError
DescriptorLock(DiskDescriptor *desc, uint32_t openFlags)
{
   int access = FILEIO_OPEN_ACCESS_READ;
   if ((openFlags & DISKLIB_OPEN_READ_ONLY) == 0) {
      access |= FILEIO_OPEN_ACCESS_WRITE;
   }
   if ((openFlags & DISKLIB_OPEN_SYNC_WRITES) != 0) {
      access |= FILEIO_OPEN_SYNC;
   }
   if (DiskLib_Options()->diskLocking && (openFlags & DISKLIB_OPEN_LOCK) != 0) {
      access |= FILEIO_OPEN_LOCKED;
   }
   FileIO_SetFileName(&desc->lock, desc->fileName);
   desc->lock.flags = (uint32_t)access;
   FileIOResult fr = FileIO_Lock(&desc->lock, access);
   if (fr != FILEIO_SUCCESS) {
      // Clearing the name marks the lock as not taken, because DescriptorUnlock goes by the name.
      // Without it, Descriptor_Close would unlock something it never held.
      FileIO_ClearFileName(&desc->lock);
      Log("DISKLIB-DSCPTR: Couldn't lock descriptor file %s: %d.\n", desc->fileName, (int)fr);
      return DiskLib_FileIOErrorToError(fr);
   }
   // Only a held lock with write access is noted. DescriptorUnlock tests the same two things,
   // using the access stored in lock.flags, so each true note is matched by a false one.
   if (desc->lock.locked && (access & FILEIO_OPEN_ACCESS_WRITE) != 0) {
      DiskLibTempCopy_NoteOpenLock(desc->fileName, true);
   }
   return DISKLIBERR_SUCCESS;
}

// Does nothing when no lock name is set, so it can be called after a failed DescriptorLock or a
// second time. The note is withdrawn before the unlock, while the name and the locked state can
// still be read.
void
DescriptorUnlock(DiskDescriptor *desc)
{
   if (desc->lock.fileName != NULL) {
      if (desc->lock.locked && (desc->lock.flags & FILEIO_OPEN_ACCESS_WRITE) != 0) {
         DiskLibTempCopy_NoteOpenLock(desc->lock.fileName, false);
      }
      FileIO_Unlock(&desc->lock);
      FileIO_ClearFileName(&desc->lock);
   }
}

// Locks the descriptor and then opens its extents. If the extents fail, the lock stays with desc,
// and Descriptor_Close releases it. Callers that already hold the lock use
// DescriptorOpenExtentList directly.
DiskLibError
DescriptorOpenExtents(DiskDescriptor *desc, uint32_t openFlags, DiskLibDataKey *dataKey,
                      DiskExtent **firstExtent)
{
   *firstExtent = NULL;
   DiskLibError err = DescriptorLock(desc, openFlags);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   return DescriptorOpenExtentList(desc, openFlags, dataKey, firstExtent);
}

// Opens the extents in descriptor order and chains them through the DiskExtentNode kept in each
// extent's client area. It gives either the whole chain or none of it. A descriptor with no
// extents succeeds with a NULL chain.
DiskLibError
DescriptorOpenExtentList(DiskDescriptor *desc, uint32_t openFlags, DiskLibDataKey *dataKey,
                         DiskExtent **firstExtent)
{
   *firstExtent = NULL;
   DiskLibError err = DISKLIBERR_SUCCESS;
   char *dir = NULL;
   File_GetPathName(desc->fileName, &dir, NULL);
   // A bare file name has no directory part, so extent locations are then taken from the current
   // directory.
   if (dir == NULL || dir[0] == '\0') {
      free(dir);
      dir = UTIL_STRDUP(".");
   }
   DiskExtent *first = NULL;
   DiskExtentNode *prev = NULL;
   uint64_t start = 0;
   if (strlen(dir) >= kMaxDirectory) {
      err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   for (int32_t i = 0; DISKLIB_SUCCEEDED(err) && i < desc->numExtents; i++) {
      const DescriptorExtent *ext = &desc->extents[i];
      uint32_t flags = openFlags;
      // The descriptor's own lock covers the ordinary extents, so they are opened without the lock
      // flag; the three SAN kinds keep it.
      if (ext->type != DISK_EXTENT_SANFS && ext->type != DISK_EXTENT_LEGACY_SANFS &&
          ext->type != DISK_EXTENT_SANFS_SPARSE) {
         flags &= ~(uint32_t)DISKLIB_OPEN_LOCK;
      }
      const DiskExtentOps *ops = DiskExtent_OpsForType(ext->type);
      if (ops == NULL) {
         err = DiskLib_MakeError(ext->type == DISK_EXTENT_R2K ? DISKLIBERR_R2K
                                                              : DISKLIBERR_NOTSUPPORTED,
                                 0);
         break;
      }
      DiskExtent *extent = NULL;
      // The extent reserves sizeof(DiskExtentNode) bytes for the link filled in below. The start
      // sector is the running sum of the sizes before it: extents of 100 and 50 sectors start at 0
      // and 100.
      err = ops->open(flags, ext->access, ext->location, dir, sizeof(DiskExtentNode), start,
                      ext->numSectors, dataKey, &extent);
      if (DISKLIB_FAILED(err)) {
         break;
      }
      DiskExtentNode *node = static_cast<DiskExtentNode *>(DiskExtent_ClientArea(extent));
      node->extent = extent;
      node->access = ext->access;
      node->numSectors = ext->numSectors;
      node->startSector = start;
      node->next = NULL;
      if (prev != NULL) {
         prev->next = node;
      } else {
         first = extent;
      }
      prev = node;
      start += ext->numSectors;
      if ((openFlags & DISKLIB_OPEN_INFO_ONLY) == 0) {
         Log("DISKLIB-DSCPTR: Opened [%d]: %s (%#x)\n", i,
             ext->location != NULL ? ext->location : "", flags);
      }
   }
   free(dir);
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-DSCPTR: Failed to open extents for %sdescriptor file in normal mode\n",
          DescriptorEmbeddedWord(desc));
      DiskExtent *extent = first;
      while (extent != NULL) {
         DiskExtentNode *node = static_cast<DiskExtentNode *>(DiskExtent_ClientArea(extent));
         // The next extent is fetched before the close, since the node lives inside the extent
         // being closed. The extent whose open failed was never linked, so it is not closed here.
         DiskExtent *next = node->next != NULL ? node->next->extent : NULL;
         DiskExtent_Ops(extent)->close(extent);
         extent = next;
      }
      return err;
   }
   *firstExtent = first;
   return DISKLIBERR_SUCCESS;
}

// Writes finished bytes, plain or sealed, to the place they were read from. Offset 0 replaces the
// file and may change its length; any other offset rewrites an area of fixed size inside a larger
// file.
DiskLibError
DescriptorWriteFile(const char *fileName, uint64_t descriptorOffset, uint64_t descriptorSize,
                    const void *bytes, size_t length)
{
   if (descriptorOffset == 0) {
      /* Replaced whole: a crash or a full disk leaves the old text. */
      if (File_ReplaceContents(fileName, bytes, length, FILE_REPLACE_KEEP_MODE) !=
          FILE_REPLACE_OK) {
         int e = errno;
         Log("DISKLIB-DSCPTR: Couldn't write descriptor file: %d\n", e);
         return DiskLib_ErrnoToError(e);
      }
      return DISKLIBERR_SUCCESS;
   }
   // The bytes behind the area belong to the rest of the extent, so a longer text is refused
   // before the file is opened for writing.
   if (length > descriptorSize) {
      Log("DISKLIB-DSCPTR: Descriptor of %zu bytes does not fit its area of %llu bytes.\n",
          length, (unsigned long long)descriptorSize);
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   FileIOResult fr = FileIO_Open(&fd, fileName,
                                 FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN);
   if (fr != FILEIO_SUCCESS) {
      Log("DISKLIB-DSCPTR: Couldn't open descriptor file for writing.\n");
      return DiskLib_FileIOErrorToError(fr);
   }
   /* Text and padding in one write: the area never holds a mix of old and new lines. */
   uint8_t *area = static_cast<uint8_t *>(Util_SafeCalloc(1, (size_t)descriptorSize));
   // The calloc has already zeroed the tail: 700 bytes in an area of 10240 leave 9540 zero bytes,
   // which wipe what remained of a longer old text.
   memcpy(area, bytes, length);
   fr = FileIO_Pwrite(&fd, area, (size_t)descriptorSize, descriptorOffset);
   free(area);
   FileIO_Close(&fd);
   if (fr != FILEIO_SUCCESS) {
      Log("DISKLIB-DSCPTR: Couldn't write descriptor file: %d\n", (int)fr);
      return DiskLib_FileIOErrorToError(fr);
   }
   return DISKLIBERR_SUCCESS;
}

// Finds the kind, then lets the opener for that kind fill desc and build the extent chain. On
// success the caller owns both; on failure both outputs are NULL and the partly filled descriptor
// has been freed.
DiskLibError
Descriptor_Open(const char *fileName, DiskDescriptor **descriptor, uint32_t openFlags,
                KeySafeUserRing *keyRing, DiskLibDataKeyList *dataKeyList,
                DiskExtent **firstExtent, DiskLibDataKey **dataKey)
{
   ASSERT(fileName != NULL && descriptor != NULL && firstExtent != NULL);
   *descriptor = NULL;
   *firstExtent = NULL;
   // Zeroed memory makes the unset pointers NULL and the extent count 0, so Descriptor_Close can
   // run after a failure at any later step.
   DiskDescriptor *desc = static_cast<DiskDescriptor *>(Util_SafeCalloc(1, sizeof *desc));
   desc->fileName = UTIL_STRDUP(fileName);
   desc->ddb = DDB_Create();
   FileIO_Invalidate(&desc->lock);

   DiskLibError err = DescriptorDetermineType(desc, openFlags);
   if (DISKLIB_SUCCEEDED(err)) {
      switch (desc->kind) {
      case DESCRIPTOR_NORMAL: {
         char *text = NULL;
         size_t length = 0;
         err = ReadText(desc, &text, &length);
         if (DISKLIB_SUCCEEDED(err)) {
            err = DescriptorParseText(text, length, false, desc, openFlags, keyRing,
                                      dataKeyList, firstExtent, dataKey);
         }
         free(text);
         break;
      }
      case DESCRIPTOR_ENCRYPTED:
         err = DescriptorOpenEncrypted(desc, openFlags, keyRing, dataKeyList, firstExtent,
                                       dataKey);
         break;
      case DESCRIPTOR_LEGACY:
         err = LegacyDescriptorOpen(desc, openFlags, firstExtent);
         break;
      case DESCRIPTOR_COWD:
         err = CowdDescriptorOpen(desc, openFlags, firstExtent);
         break;
      case DESCRIPTOR_SANFS:
         err = VmfsDescriptorOpen(desc, openFlags, firstExtent);
         break;
      case DESCRIPTOR_VPCSPARSE:
         err = VpcSparseDescriptorOpen(desc, openFlags, firstExtent);
         break;
      case DESCRIPTOR_VPCFLAT:
         err = VpcFlatDescriptorOpen(desc, openFlags, firstExtent);
         break;
      case DESCRIPTOR_NBD:
         err = NbdDescriptorOpen(desc, openFlags, firstExtent);
         break;
      case DESCRIPTOR_BLKLST:
         err = BlklstDescriptorOpen(desc, openFlags, firstExtent);
         break;
      case DESCRIPTOR_INVALID:
      default:
         err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
         break;
      }
   }
   if (DISKLIB_FAILED(err)) {
      *firstExtent = NULL;
      Descriptor_Close(desc);
      return err;
   }
   *descriptor = desc;
   return DISKLIBERR_SUCCESS;
}

// Writes back through the format the descriptor came from, and only when it is dirty. The flag is
// cleared on success alone, so a failed write is tried again at the next call.
DiskLibError
Descriptor_Write(DiskDescriptor *desc, DiskExtent *firstExtent)
{
   ASSERT(desc != NULL);
   if (!desc->dirty) {
      return DISKLIBERR_SUCCESS;
   }
   DiskLibError err;
   if (desc->kind == DESCRIPTOR_NORMAL) {
      // A descriptor with a sealing key must never go out as plain text; that kind is written by
      // DescriptorWriteEncrypted.
      ASSERT(desc->sealingKeySafe == NULL);
      DynBuf text;
      DynBuf_Init(&text);
      err = DescriptorBuildText(desc, &text);
      if (DISKLIB_SUCCEEDED(err)) {
         err = DescriptorWriteFile(desc->fileName, desc->descriptorOffset,
                                   desc->descriptorSize, DynBuf_Get(&text),
                                   DynBuf_GetSize(&text));
      }
      DynBuf_Destroy(&text);
   } else if (desc->kind == DESCRIPTOR_ENCRYPTED) {
      err = DescriptorWriteEncrypted(desc);
   } else if (desc->kind == DESCRIPTOR_LEGACY) {
      err = LegacyDescriptorWrite(desc);
   } else {
      err = LegacyDiskValuesWrite(desc, firstExtent);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      desc->dirty = false;
   }
   return err;
}

// Frees the descriptor and what it owns, including each extent's location string, and gives up the
// lock. It does not close the opened extents, which belong to whoever received firstExtent.
void
Descriptor_Close(DiskDescriptor *desc)
{
   if (desc == NULL) {
      return;
   }
   DescriptorUnlock(desc);
   free(desc->parentFileNameHint);
   for (int32_t i = 0; i < desc->numExtents; i++) {
      free(desc->extents[i].location);
   }
   free(desc->extents);
   free(desc->fileName);
   DDB_Free(desc->ddb);
   KeySafe_Destroy(desc->dataKeySafe);
   KeySafe_Destroy(desc->sealingKeySafe);
   free(desc);
}
