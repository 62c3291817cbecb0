/*
 * descriptorLegacy.cpp --
 *
 *    The older line-format descriptor: its recognition, its reader (plain
 *    flavour: flat files; device flavour: partitions of a host device with
 *    no-access extents over the gaps) and its writer, which rewrites only
 *    the version lines.  The writer replaces the file whole, so a failed
 *    write leaves the old text rather than a truncated file.
 */

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "descriptorInt.h"
#include "diskDescriptor.h"
#include "diskLibDevice.h"
#include "file.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "util.h"

namespace {

// The flavour must show itself within this many lines from the start, since LegacyDescriptorTest
// reads no further.
const int kTestLines = 22;
const size_t kTestLineLength = 1024;
// Gap extents count toward this limit as well as those named by lines, so a device text with many
// separate ranges reaches it with about half as many lines.
const int32_t kMaxExtents = 10000;
const size_t kMaxDeviceName = 64;
const size_t kMaxFileName = 4096;

bool
IsBlank(char c)
{
   return c == ' ' || c == '\t';
}

// Wider than IsBlank on purpose: keyword lines accept any white space before their value, while
// the fields of an extent line are split at spaces and tabs only.
bool
IsSpace(char c)
{
   return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

/*
 * "<keyword> %d" as a scanner reads it: the keyword, optional white space,
 * then a decimal number that fits an int.
 */
/* What follows `keyword` and any white space, or NULL when the line does not start with it. */
const char *
AfterKeyword(const std::string &line, const char *keyword)
{
   size_t n = strlen(keyword);
   // A line shorter than the keyword compares unequal, so no length check is needed. Nothing has
   // to separate keyword and value: "HEADS16" is read like "HEADS 16". The result points into
   // `line` and lasts only as long as that string is unchanged.
   if (line.compare(0, n, keyword) != 0) {
      return NULL;
   }
   const char *p = line.c_str() + n;
   while (IsSpace(*p)) {
      p++;
   }
   return p;
}

bool
ScanKeyInt(const std::string &line, const char *keyword, int *value)
{
   const char *p = AfterKeyword(line, keyword);
   if (p == NULL) {
      return false;
   }
   char *end = NULL;
   errno = 0;
   long v = strtol(p, &end, 10);
   // end == p means no digits were found. The INT_MIN and INT_MAX tests matter where long is wider
   // than int, as the cast would otherwise change the number silently. Text after the number is
   // ignored, and *value stays untouched on failure.
   if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
      return false;
   }
   *value = (int)v;
   return true;
}

/* "<keyword> %<max>s": the first word after the keyword, at most `max` bytes. */
bool
ScanKeyWord(const std::string &line, const char *keyword, size_t max, std::string *word)
{
   const char *p = AfterKeyword(line, keyword);
   if (p == NULL) {
      return false;
   }
   const char *start = p;
   // A longer word is cut at `max` and still succeeds, so a caller that must refuse long words has
   // to pass a limit above its own.
   while (*p != '\0' && !IsSpace(*p) && (size_t)(p - start) < max) {
      p++;
   }
   if (p == start) {
      return false;
   }
   word->assign(start, (size_t)(p - start));
   return true;
}

// Version lines count only when their number parses. One with an unreadable number is an ordinary
// comment, so the writer keeps it in place.
bool
IsVersionLine(const std::string &line)
{
   int v;
   return ScanKeyInt(line, "#vm|VERSION", &v) || ScanKeyInt(line, "#vm|TOOLSVERSION", &v);
}

/* The whole stream from its start, one entry per line without its LF. */
bool
ReadLines(FILE *stream, std::vector<std::string> *lines)
{
   // The flavour test has already consumed lines from the same stream, so reading must restart at
   // the beginning or those lines would be lost.
   if (fseek(stream, 0, SEEK_SET) != 0) {
      return false;
   }
   std::string line;
   size_t total = 0;
   int c;
   bool pending = false;
   while ((c = getc(stream)) != EOF) {
      // Counted before the byte is stored, LFs included, so memory stays bounded whatever the size
      // of the file. errno is set by hand because the callers build their error from it.
      if (++total > DESCRIPTOR_MAX_TEXT_SIZE) {
         errno = EFBIG;
         return false;
      }
      if (c == '\n') {
         lines->push_back(line);
         line.clear();
         pending = false;
      } else {
         line.push_back((char)c);
         pending = true;
      }
   }
   if (ferror(stream)) {
      return false;
   }
   // Keeps a last line that has no LF: "a\nb" gives two entries, while "a\n" gives one and no
   // empty entry after it.
   if (pending) {
      lines->push_back(line);
   }
   return true;
}

/* What the reader has gathered, and the reason of its first failure. */
struct LegacyParse {
   DiskDescriptor *desc;
   bool isPlain;
   const char *reason;
   // This, not the return value of ApplyLine, is what stops the line loop in LegacyDescriptorOpen.
   DiskLibError err;
   bool sawDriveType;
   // Empty until a DEVICE line has been accepted; extent lines of the device flavour are refused
   // until then.
   std::string device;
   uint64_t deviceCapacity;
   uint64_t position;   /* device: the next sector; plain: the sectors so far */
   int32_t allocExtents;
};

// Keeps an error that is already set, so a caller with a more exact one, such as DeviceLine,
// stores it first and then calls this for the reason. It returns false so that callers can return
// its result directly.
bool
Fail(LegacyParse *lp, const char *reason)
{
   lp->reason = reason;
   if (!DISKLIB_FAILED(lp->err)) {
      lp->err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   }
   return false;
}

// Takes ownership of `location` in every case: it is freed here when the limit is reached,
// otherwise handed on to the descriptor. Callers must not free it after a failure.
bool
AddExtent(LegacyParse *lp, uint32_t access, uint64_t sectors, char *location)
{
   DiskDescriptor *desc = lp->desc;
   if (desc->numExtents >= kMaxExtents) {
      free(location);
      return Fail(lp, "Too many extents.");
   }
   DescriptorAppendExtent(desc, &lp->allocExtents, DISK_EXTENT_FLAT, access, sectors, location);
   return true;
}

char *
DeviceLocation(const std::string &device, uint64_t sector)
{
   char *text = Str_Asprintf(NULL, "\"%s\" %llu ", device.c_str(), (unsigned long long)sector);
   ASSERT_MEM_ALLOC(text);
   return text;
}

bool
AccessOfWord(const char *word, bool isPlain, uint32_t *access)
{
   if (strcasecmp(word, "RDONLY") == 0) {
      *access = DISK_EXTENT_ACCESS_READ_ONLY;
   } else if (strcasecmp(word, "ACCESS") == 0) {
      *access = DISK_EXTENT_ACCESS_READ_WRITE;
   } else if (!isPlain && strncasecmp(word, "NO_ACCESS", 9) == 0) {
      *access = DISK_EXTENT_ACCESS_NONE;
   } else {
      return false;
   }
   return true;
}

/* The end of a run of `sectors` from `first`, within 64-bit byte offsets. */
bool
RunEnd(uint64_t first, uint64_t sectors, uint64_t *end)
{
   // Checks the sum first, then that the end still fits once multiplied into bytes; later code can
   // turn sectors into byte offsets without wrapping.
   return !__builtin_add_overflow(first, sectors, end) &&
          *end <= UINT64_MAX / DISKLIB_SECTOR_SIZE;
}

bool
DeviceLine(LegacyParse *lp, const std::string &name)
{
   // The DEVICE word is scanned with a limit of 256, well above this one, so a name of 65 to 256
   // bytes is refused here instead of being cut to 64 and opened as some other device.
   if (name.size() > kMaxDeviceName) {
      return Fail(lp, "Extent name too long.");
   }
   if (!DiskLib_IsDescriptorSafeText(name.c_str())) {
      return Fail(lp, "Device not found.");
   }
   DiskGeometry physical, bios;
   bool isIDE = false;
   uint64_t capacity = 0;
   DiskLibError err = DeviceGetFacts(name.c_str(), &capacity, &physical, &bios, &isIDE);
   if (DISKLIB_FAILED(err)) {
      lp->err = err;
      return Fail(lp, "Couldn't get Device Facts");
   }
   lp->device = name;
   lp->deviceCapacity = capacity;
   // A device text carries no geometry or drive type of its own, so these values come from the
   // device itself; the plain flavour takes them from its CYLINDERS, HEADS, SECTORS and DRIVETYPE
   // lines.
   DiskDB *ddb = lp->desc->ddb;
   DDB_SetFormatted(ddb, "geometry.cylinders", "%u", physical.cylinders);
   DDB_SetFormatted(ddb, "geometry.heads", "%u", physical.heads);
   DDB_SetFormatted(ddb, "geometry.sectors", "%u", physical.sectors);
   DDB_SetFormatted(ddb, "geometry.biosCylinders", "%u", bios.cylinders);
   DDB_SetFormatted(ddb, "geometry.biosHeads", "%u", bios.heads);
   DDB_SetFormatted(ddb, "geometry.biosSectors", "%u", bios.sectors);
   DDB_Set(ddb, "adapterType", isIDE ? "ide" : "buslogic");
   return true;
}

bool
ExtentLine(LegacyParse *lp, const std::string &line)
{
   char *perm = NULL;
   char *fileName = NULL;
   uint64_t first = 0, second = 0;
   if (!LegacyDescriptorParseLine(line.c_str(), lp->isPlain, &perm, &fileName, &first,
                                  &second)) {
      return Fail(lp, "Wrong format in descriptor line.");
   }
   uint32_t access = 0;
   bool known = AccessOfWord(perm, lp->isPlain, &access);
   free(perm);
   uint64_t end = 0;
   if (lp->isPlain) {
      // Plain lines give a start and a count, and must follow each other without gap or overlap.
      // After a line with 0 and 4096 the position is 4096, so the next line must start at exactly
      // 4096. A count of 0 is refused.
      if (first != lp->position || second == 0 || !RunEnd(first, second, &end)) {
         free(fileName);
         return Fail(lp, "Bad format in descriptor line.");
      }
      if (!known) {
         free(fileName);
         return Fail(lp, "Unknown permStr.");
      }
      // The offset is 0 because the extent begins at the start of its own file, wherever it lies
      // on the disk.
      char *location = Str_Asprintf(NULL, "\"%s\" 0 ", fileName);
      ASSERT_MEM_ALLOC(location);
      free(fileName);
      lp->position = end;
      return AddExtent(lp, access, second, location);
   }
   if (lp->device.empty()) {
      return Fail(lp, "Device not found.");
   }
   // Device lines give the first and last sector, both included, so the end is second + 1. Lines
   // must come in ascending order without overlap, but may leave gaps. `fileName` needs no free
   // from here on, as the parser leaves it NULL without a file name field.
   if (first < lp->position || second < first || !RunEnd(second, 1, &end)) {
      return Fail(lp, "Bad offset in descriptor line.");
   }
   if (!known) {
      return Fail(lp, "Unknown permStr.");
   }
   // The gap goes in before the line's own extent, since extents are kept in disk order. With
   // position 0, a line with 63 and 1000 adds 63 no-access sectors from 0, then 938 sectors from
   // 63, and moves the position to 1001.
   if (first > lp->position &&
       !AddExtent(lp, DISK_EXTENT_ACCESS_NONE, first - lp->position,
                  DeviceLocation(lp->device, lp->position))) {
      return false;
   }
   lp->position = end;
   return AddExtent(lp, access, end - first, DeviceLocation(lp->device, first));
}

// The order of the tests matters: the "#vm|" keywords must be tried before the '#' test, which
// would swallow them as comments. A line that matches no keyword of its flavour is taken as an
// extent line, so unknown text makes the open fail.
bool
ApplyLine(LegacyParse *lp, const std::string &line)
{
   DiskDB *ddb = lp->desc->ddb;
   int value = 0;
   std::string word;
   if (ScanKeyInt(line, "#vm|VERSION", &value)) {
      DDB_SetFormatted(ddb, "virtualHWVersion", "%d", value);
   } else if (ScanKeyInt(line, "#vm|TOOLSVERSION", &value)) {
      DDB_SetFormatted(ddb, "toolsVersion", "%d", value);
   } else if (lp->isPlain && (ScanKeyInt(line, "#vm|CAPACITY", &value) ||
                              ScanKeyInt(line, "CAPACITY", &value))) {
      if (value == 0) {
         return Fail(lp, "Capacity of 0 sectors.");
      }
   } else if (line.empty() || line[0] == '#') {
      /* A comment. */
   } else if (lp->isPlain && ScanKeyInt(line, "CYLINDERS", &value)) {
      DDB_SetFormatted(ddb, "geometry.cylinders", "%d", value);
   } else if (lp->isPlain && ScanKeyInt(line, "HEADS", &value)) {
      DDB_SetFormatted(ddb, "geometry.heads", "%d", value);
   } else if (lp->isPlain && ScanKeyInt(line, "SECTORS", &value)) {
      DDB_SetFormatted(ddb, "geometry.sectors", "%d", value);
   } else if (lp->isPlain && ScanKeyWord(line, "DRIVETYPE", 16, &word)) {
      // Any word other than "scsi", in either case, selects "ide".
      DDB_Set(ddb, "adapterType", strcasecmp(word.c_str(), "scsi") == 0 ? "buslogic" : "ide");
      lp->sawDriveType = true;
   } else if (!lp->isPlain && ScanKeyWord(line, "DEVICE", 256, &word)) {
      return DeviceLine(lp, word);
   } else {
      return ExtentLine(lp, line);
   }
   return true;
}

}  // namespace

// Exactly one of the two keywords must start a line among those tested; a text with both or
// neither is not legacy. The stream is left wherever reading stopped, and *isPlain is meaningful
// only when the result is true.
bool
LegacyDescriptorTest(FILE *stream, bool *isPlain)
{
   ASSERT(stream != NULL && isPlain != NULL);
   bool device = false, driveType = false;
   char line[kTestLineLength + 1];
   for (int i = 0; i < kTestLines; i++) {
      if (fgets(line, sizeof line, stream) == NULL) {
         break;
      }
      device = device || strncmp(line, "DEVICE", 6) == 0;
      driveType = driveType || strncmp(line, "DRIVETYPE", 9) == 0;
      // The rest of an overlong line would come back from the next fgets as if it were a new line,
      // and a keyword in its middle could then match. A last line without LF is not overlong,
      // which the feof test tells apart.
      if (strchr(line, '\n') == NULL && !feof(stream)) {
         break;   /* a longer line ends the test */
      }
   }
   *isPlain = driveType;
   return device != driveType;
}

// Splits an extent line such as RDONLY "a b.dat" 0 4096 into its fields; without `withFileName`
// the numbers follow the access word directly. The access word is not checked here. On success the
// caller owns *perm and *fileName and must free them; on failure both are NULL and the numbers are
// not written.
bool
LegacyDescriptorParseLine(const char *line, bool withFileName, char **perm, char **fileName,
                          uint64_t *first, uint64_t *second)
{
   ASSERT(line != NULL && perm != NULL && first != NULL && second != NULL);
   *perm = NULL;
   if (fileName != NULL) {
      *fileName = NULL;
   }
   const char *reason = NULL;
   const char *p = line;
   while (IsBlank(*p)) {
      p++;
   }
   const char *word = p;
   while (*p != '\0' && !IsBlank(*p)) {
      p++;
   }
   size_t permLength = (size_t)(p - word);
   char *name = NULL;
   if (*p == '\0' || permLength == 0) {
      reason = "Perm Line Error";
   } else if (withFileName) {
      ASSERT(fileName != NULL);
      while (IsBlank(*p)) {
         p++;
      }
      const char *start = p;
      const char *stop;
      // Quotes let a name contain blanks. An unquoted name must be followed by a blank, because a
      // line that ends there has no numbers.
      if (*p == '"') {
         start++;
         stop = strchr(start, '"');
      } else {
         stop = p;
         while (*stop != '\0' && !IsBlank(*stop)) {
            stop++;
         }
         if (*stop == '\0') {
            stop = NULL;
         }
      }
      if (stop == NULL || stop == start) {
         reason = "FileName error";
      } else if ((size_t)(stop - start) > kMaxFileName) {
         reason = "MaxPath error";
      } else {
         name = Util_SafeStrndup(start, (size_t)(stop - start));
         /* The name goes between double quotes in its extent's location. */
         if (!DiskLib_IsDescriptorSafeText(name)) {
            reason = "FileName error";
         }
         p = *stop == '"' ? stop + 1 : stop;
      }
   }
   if (reason == NULL) {
      /* Both numbers: a line without its second one has no size to give. */
      while (IsBlank(*p)) {
         p++;
      }
      char *end = NULL;
      errno = 0;
      long long a = strtoll(p, &end, 10);
      // Negative numbers are refused before the cast to unsigned, where they would become huge
      // sectors. Text after the second number is ignored.
      bool ok = end != p && errno != ERANGE && a >= 0;
      long long b = 0;
      if (ok) {
         p = end;
         while (IsBlank(*p)) {
            p++;
         }
         b = strtoll(p, &end, 10);
         ok = end != p && errno != ERANGE && b >= 0;
      }
      if (!ok) {
         reason = "FirstSecond error";
      } else {
         *first = (uint64_t)a;
         *second = (uint64_t)b;
      }
   }
   if (reason != NULL) {
      Log("DISKLIB-DSCPTR: Failed to parse descriptor line in legacy %s:%s\n", line, reason);
      // The name may already be allocated when it fails the text check or when the numbers after
      // it are bad.
      free(name);
      return false;
   }
   *perm = Util_SafeStrndup(word, permLength);
   if (fileName != NULL) {
      *fileName = name;
   }
   return true;
}

DiskLibError
LegacyDescriptorOpen(DiskDescriptor *desc, uint32_t openFlags, DiskExtent **firstExtent)
{
   ASSERT(desc != NULL && firstExtent != NULL);
   *firstExtent = NULL;
   FILE *stream = fopen(desc->fileName, "r");
   if (stream == NULL) {
      // Saved before Log, which may change errno.
      int e = errno;
      Log("DISKLIB-DSCPTR: Failed to parse in legacy mode : %s\n", "Couldn't open file");
      return DiskLib_MakeError(DISKLIBERR_SYSTEM, (uint32_t)e);
   }
   LegacyParse lp = {};
   lp.desc = desc;
   lp.err = DISKLIBERR_SUCCESS;
   std::vector<std::string> lines;
   // The test has to run first, as it sets the flavour by which each line is then interpreted.
   if (!LegacyDescriptorTest(stream, &lp.isPlain)) {
      Fail(&lp, "Not a legacy descriptor.");
   } else if (!ReadLines(stream, &lines)) {
      lp.err = DiskLib_MakeError(DISKLIBERR_SYSTEM, (uint32_t)errno);
      lp.reason = "Couldn't seek";
   }
   fclose(stream);
   for (size_t i = 0; !DISKLIB_FAILED(lp.err) && i < lines.size(); i++) {
      ApplyLine(&lp, lines[i]);
   }
   if (!DISKLIB_FAILED(lp.err)) {
      if (lp.isPlain && !lp.sawDriveType) {
         Fail(&lp, "No driveType.");
      } else if (!lp.isPlain && !lp.device.empty() && lp.position < lp.deviceCapacity) {
         AddExtent(&lp, DISK_EXTENT_ACCESS_NONE, lp.deviceCapacity - lp.position,
                   DeviceLocation(lp.device, lp.position));
      }
   }
   // Checked after the trailing gap is added, so a device text without extent lines still opens,
   // as one no-access extent over the whole device, if its capacity is not 0.
   if (!DISKLIB_FAILED(lp.err) && desc->numExtents == 0) {
      Fail(&lp, "No extent.");
   }
   if (DISKLIB_FAILED(lp.err)) {
      Log("DISKLIB-DSCPTR: Failed to parse in legacy mode : %s\n", lp.reason);
      return lp.err;
   }
   // The legacy text has no content IDs and names no parent, so the disk is always presented as a
   // base disk with CID 0.
   desc->CID = 0;
   desc->parentCID = DESCRIPTOR_NO_PARENT_CID;
   desc->createType = lp.isPlain ? DISK_CREATETYPE_LEGACY_PLAIN : DISK_CREATETYPE_LEGACY_SAFE_RAW;
   return DescriptorOpenExtents(desc, openFlags, NULL, firstExtent);
}

DiskLibError
LegacyDescriptorWrite(DiskDescriptor *desc)
{
   ASSERT(desc != NULL);
   FILE *stream = fopen(desc->fileName, "r");
   if (stream == NULL) {
      return DiskLib_ErrnoToError(errno);
   }
   bool isPlain = false;
   std::vector<std::string> lines;
   DiskLibError err = DISKLIBERR_SUCCESS;
   // Tested again because the file may have changed since it was opened; rewriting some other kind
   // of text would damage it.
   if (!LegacyDescriptorTest(stream, &isPlain)) {
      Log("DISKLIB-DSCPTR: \"%s\" is no longer a legacy descriptor.\n", desc->fileName);
      err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   } else if (!ReadLines(stream, &lines)) {
      err = DiskLib_MakeError(DISKLIBERR_SYSTEM, (uint32_t)errno);
   }
   fclose(stream);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   std::string text;
   for (const std::string &line : lines) {
      // Old version lines are dropped and the current ones appended at the end, so repeated writes
      // don't pile them up. Removing lines can only move DEVICE or DRIVETYPE nearer the start,
      // which keeps them within the lines that the flavour test reads.
      if (!IsVersionLine(line)) {
         text += line;
         text += '\n';
      }
   }
   static const struct {
      const char *key;
      const char *keyword;
   } versions[] = {{"virtualHWVersion", "#vm|VERSION"}, {"toolsVersion", "#vm|TOOLSVERSION"}};
   for (const auto &v : versions) {
      char *value = DDB_Get(desc->ddb, v.key);
      // A key missing from the disk database leaves its line out altogether, even if the old text
      // had one. With virtualHWVersion "8" the line is "#vm|VERSION 8", which ApplyLine reads
      // back.
      if (value != NULL) {
         text += std::string(v.keyword) + " " + value + "\n";
      }
      free(value);
   }
   /* Replaced whole: a crash or a full disk leaves the old descriptor, never a truncated one. */
   return DescriptorWriteFile(desc->fileName, 0, 0, text.data(), text.size());
}
