/*
 * descriptorParse.cpp --
 *
 *    The reader of descriptor text: line splitting, extent lines, key
 *    lines and their table, the defaults after the last line, and the
 *    unlocking of the link's data keys.
 */

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "descriptorInt.h"
#include "diskDescriptor.h"
#include "file.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "util.h"

namespace {

// Turns descriptor text into a filled DiskDescriptor and then opens what it describes.
// DescriptorParseText runs three steps in order, and a failure in one skips the rest: the lines
// are read, the link's data key is unlocked, and the extents are opened with that key.
// DescriptorParseLines tries a line that is not blank or a comment first as an extent line and
// then as a key line. A ParseState carries the running totals, the seen flags and the error
// message between the helpers. What was parsed before an error stays in the descriptor.
struct WordValue {
   const char *word;
   uint32_t value;
};

// AccessWord in the writer gives the same three words back, so a change here has to be made there
// as well.
const WordValue kAccessWords[] = {
   {"RDONLY", DISK_EXTENT_ACCESS_READ_ONLY},
   {"RW", DISK_EXTENT_ACCESS_READ_WRITE},
   {"NOACCESS", DISK_EXTENT_ACCESS_NONE},
};

/* The words a descriptor line may give; the other kinds come from other readers. */
const WordValue kTypeWords[] = {
   {"SPARSE", DISK_EXTENT_SPARSE}, {"FLAT", DISK_EXTENT_FLAT},
   {"ZERO", DISK_EXTENT_ZERO},     {"SANFS", DISK_EXTENT_SANFS},
   {"SANFSSPARSE", DISK_EXTENT_SANFS_SPARSE}, {"R2K", DISK_EXTENT_R2K},
};

bool
IsBlank(char c)
{
   return c == ' ' || c == '\t';
}

/* `word` of `length` bytes as one of the table's words. */
bool
LookUp(const WordValue *table, size_t count, const char *word, size_t length, uint32_t *value)
{
   for (size_t i = 0; i < count; i++) {
      // The length is compared too, since strncasecmp alone would take a prefix: SANFS would match
      // the start of SANFSSPARSE. Case does not matter, so rw finds RW.
      if (strlen(table[i].word) == length && strncasecmp(table[i].word, word, length) == 0) {
         *value = table[i].value;
         return true;
      }
   }
   return false;
}

// NOT_EXTENT sends the line on to be read as a key line, while BAD_EXTENT ends the parse with the
// message already set.
enum LineShape { NOT_EXTENT, EXTENT, BAD_EXTENT };

/* What the parse has seen so far and the message of its first error. */
struct ParseState {
   DiskDescriptor *desc;
   // Points at a string literal, so it is not freed; NULL until an error sets it.
   const char *message;
   bool seenCID;
   bool seenParentCID;
   bool seenCreateType;
   bool seenHint;
   bool seenKeyID;
   // Counts lines rather than distinct keys, so a repeated ddb key counts again.
   uint32_t ddbEntries;
   uint64_t totalSectors;
   // Slots allocated in desc->extents, as opposed to desc->numExtents in use.
   int32_t allocExtents;
};

// Reads an access word, a size, a type word and the rest as the location: RW 2048 FLAT "a.vmdk" 0
// gives read-write, 2048 sectors, flat, and the location "a.vmdk" 0. Until the first three have
// the right shape the answer is NOT_EXTENT and nothing has been changed.
LineShape
ParseExtentLine(ParseState *st, const char *line)
{
   const char *p = line;
   while (IsBlank(*p)) {
      p++;
   }
   const char *word = p;
   while (*p != '\0' && !IsBlank(*p)) {
      p++;
   }
   uint32_t access;
   if (!LookUp(kAccessWords, sizeof kAccessWords / sizeof kAccessWords[0], word, (size_t)(p - word), &access) ||
       !IsBlank(*p)) {
      return NOT_EXTENT;
   }
   while (IsBlank(*p)) {
      p++;
   }
   const char *digits = p;
   if (*p == '+' || *p == '-') {
      p++;
   }
   // strtoll would return 0 for a sign without digits, so a digit is required before it is called.
   if (*p < '0' || *p > '9') {
      return NOT_EXTENT;
   }
   errno = 0;
   char *end = NULL;
   long long size = strtoll(digits, &end, 10);
   bool rangeError = errno == ERANGE;
   p = end;
   if (!IsBlank(*p)) {
      return NOT_EXTENT;
   }
   while (IsBlank(*p)) {
      p++;
   }
   word = p;
   while (*p != '\0' && *p != '\n' && !IsBlank(*p)) {
      p++;
   }
   uint32_t type;
   if (!LookUp(kTypeWords, sizeof kTypeWords / sizeof kTypeWords[0], word, (size_t)(p - word), &type)) {
      return NOT_EXTENT;
   }
   // A bad size is an error only now that both words have matched: RW 0 FLAT stops the parse,
   // while RW 0 other goes on as a possible key line.
   if (rangeError || size <= 0) {
      st->message = "Invalid extent size.";
      return BAD_EXTENT;
   }
   uint64_t total;
   // The second test keeps the total from wrapping when it is later turned into bytes.
   if (__builtin_add_overflow(st->totalSectors, (uint64_t)size, &total) ||
       total > UINT64_MAX / DISKLIB_SECTOR_SIZE) {
      st->message = "Extent sizes too large.";
      return BAD_EXTENT;
   }
   st->totalSectors = total;
   while (IsBlank(*p)) {
      p++;
   }
   const char *locEnd = strchr(p, '\n');
   size_t locLength = locEnd != NULL ? (size_t)(locEnd - p) : strlen(p);

   // The location keeps its quotes and whatever follows them, since the writer puts it back as it
   // stands. The descriptor owns the copy; an empty location is stored as NULL.
   DescriptorAppendExtent(st->desc, &st->allocExtents, type, access, (uint64_t)size,
                          locLength != 0 ? Util_SafeStrndup(p, locLength) : NULL);
   return EXTENT;
}

/* 1 to 8 hexadecimal digits and nothing else. */
bool
ParseHex32(const char *text, uint32_t *value)
{
   size_t n = strlen(text);
   // strtoul would also take a sign, leading blanks or a 0x prefix, so the characters are checked
   // first. Eight digits reach ffffffff at most, which fits the 32-bit value.
   if (n == 0 || n > 8 || strspn(text, "0123456789abcdefABCDEF") != n) {
      return false;
   }
   *value = (uint32_t)strtoul(text, NULL, 16);
   return true;
}

/* The key table.  False with st->message set on an error. */
bool
ApplyKey(ParseState *st, const char *key, const char *value, DiskLibError *err)
{
   // The error starts as INVALIDDISK, so most branches only set a message; a version too new and a
   // bad key safe replace it, and only the end of the function turns it into success.
   // DescriptorParseLines goes by err, not by the returned bool.
   DiskDescriptor *desc = st->desc;
   *err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);

   if (strcasecmp(key, "version") == 0) {
      if (desc->version != 0) {
         st->message = "Multiple descriptor versions specified.";
         return false;
      }
      char *end = NULL;
      errno = 0;
      long v = strtol(value, &end, 10);
      // The tests catch an empty value, trailing text as in 1x, and numbers that the cast to
      // int32_t would change.
      if (end == value || *end != '\0' || errno == ERANGE || v < 0 || v > INT32_MAX) {
         st->message = "Invalid version string.";
         return false;
      }
      if (v > 2) {
         st->message = "Descriptor version too new.";
         *err = DiskLib_MakeError(DISKLIBERR_UNSUPPORTEDDISKVERSION, 0);
         return false;
      }
      desc->version = (int32_t)v;
   } else if (strcasecmp(key, "CID") == 0) {
      if (st->seenCID) {
         st->message = "Multiple CIDs specified.";
         return false;
      }
      if (!ParseHex32(value, &desc->CID)) {
         st->message = "CID invalid";
         return false;
      }
      st->seenCID = true;
   } else if (strcasecmp(key, "parentCID") == 0) {
      if (st->seenParentCID) {
         st->message = "Multiple parentCIDs specified.";
         return false;
      }
      if (!ParseHex32(value, &desc->parentCID)) {
         st->message = "parent CID invalid";
         return false;
      }
      st->seenParentCID = true;
   } else if (strcasecmp(key, "createType") == 0 || strcasecmp(key, "ddb.createType") == 0) {
      if (st->seenCreateType) {
         st->message = "Multiple create types specified.";
         return false;
      }
      DiskCreateType type = DiskLib_CreateTypeFromString(value);
      if (type == DISK_CREATETYPE_INVALID) {
         st->message = "Unknown create type.";
         return false;
      }
      desc->createType = type;
      st->seenCreateType = true;
      // The ddb. spelling fills the same field and is not stored in the database. The writer gives
      // it as a plain createType line, so the text on disk is now out of date.
      if (strncasecmp(key, "ddb.", 4) == 0) {
         desc->dirty = true;
      }
   } else if (strcasecmp(key, "parentFileNameHint") == 0 ||
              strcasecmp(key, "ddb.parentFileName") == 0) {
      if (st->seenHint) {
         st->message = "Multiple parents specified.";
         return false;
      }
      desc->parentFileNameHint = UTIL_STRDUP(value);
      st->seenHint = true;
      if (strncasecmp(key, "ddb.", 4) == 0) {
         desc->dirty = true;
      }
   } else if (strcasecmp(key, "keyID") == 0) {
      if (st->seenKeyID) {
         st->message = "Multiple key IDs specified.";
         return false;
      }
      uint32_t id = 0;
      // A malformed ID is no error: it becomes 0, for which the writer leaves the keyID line out.
      desc->keyID = ParseHex32(value, &id) ? id : 0;
      st->seenKeyID = true;
   } else if (strcasecmp(key, "encryptionKeys") == 0) {
      // The safe itself serves as the seen flag, and a failed import sets it back to NULL.
      if (desc->dataKeySafe != NULL) {
         st->message = "Multiple encryption keys specified.";
         return false;
      }
      KeySafeError ke = KeySafe_Import(value, strlen(value), &desc->dataKeySafe);
      if (ke != KEYSAFE_ERROR_SUCCESS) {
         desc->dataKeySafe = NULL;
         st->message = "Error parsing encryption keys.";
         *err = DiskLib_MakeError(DISKLIBERR_KEYSAFE, ke);
         return false;
      }
   } else if (strncasecmp(key, "ddb.", 4) == 0 && key[4] != '\0') {
      // Counted before the test, so exactly DESCRIPTOR_MAX_DDB_ENTRIES entries pass and the next
      // one fails.
      if (++st->ddbEntries > DESCRIPTOR_MAX_DDB_ENTRIES) {
         st->message = "Too many disk database entries.";
         return false;
      }
      // The database holds keys without the prefix: ddb.adapterType is stored as adapterType, and
      // DescriptorBuildText puts ddb. in front again.
      DDB_Set(desc->ddb, key + 4, value);
   } else {
      // An unknown key does not stop the parse, but it is not kept either, so a rewritten
      // descriptor no longer has it.
      Log("DISKLIB-DSCPTR: Unrecognized ddb entry. ID='%s' Val='%s'\n", key, value);
   }
   *err = DISKLIBERR_SUCCESS;
   return true;
}

/*
 * A key line: the key and the value, or false when the line is not one.
 * `line` is changed in place.
 */
bool
SplitKeyLine(char *line, char **key, char **value)
{
   // The first = splits the line, so a value may contain more of them: a = "b=c" gives the key a
   // and the value b=c.
   char *eq = strchr(line, '=');
   if (eq == NULL) {
      return false;
   }
   char *k = line;
   while (IsBlank(*k)) {
      k++;
   }
   char *kEnd = eq;
   while (kEnd > k && IsBlank(kEnd[-1])) {
      kEnd--;
   }
   char *v = eq + 1;
   while (IsBlank(*v)) {
      v++;
   }
   char *vEnd;
   if (*v == '"' || *v == '\'') {
      // The search starts after the opening quote, so a lone quote fails, and it takes the last
      // match, so quotes inside the value survive: "a"b" gives a"b. Text after the last quote is
      // dropped.
      char *last = strrchr(v + 1, *v);
      if (last == NULL) {
         return false;
      }
      v++;
      vEnd = last;
   } else {
      vEnd = v + strlen(v);
   }
   while (vEnd > v && IsBlank(vEnd[-1])) {
      vEnd--;
   }
   *kEnd = '\0';
   *vEnd = '\0';
   *key = k;
   *value = v;
   // Both results point into the line, so they are valid only until the caller frees it.
   return true;
}

bool
IsIgnorable(const char *line)
{
   // A comment needs its # in the first column. An empty line passes the second test, as both
   // lengths are 0.
   return line[0] == '#' || strspn(line, " \t\r\n") == strlen(line);
}

void
LogParseFailure(const DiskDescriptor *desc, const char *message)
{
   Log("DISKLIB-DSCPTR: Failed to parse %sdescriptor file in normal mode: %s\n",
       DescriptorEmbeddedWord(desc), message);
}

}  // namespace

void
DescriptorAppendExtent(DiskDescriptor *desc, int32_t *allocExtents, uint32_t type,
                       uint32_t access, uint64_t numSectors, char *location)
{
   // An empty array grows to 4, 8, 16 and so on. The caller keeps allocExtents between calls;
   // growing may move the array, so pointers into it do not survive an append.
   if (desc->numExtents == *allocExtents) {
      *allocExtents = *allocExtents == 0 ? 4 : *allocExtents * 2;
      desc->extents = static_cast<DescriptorExtent *>(
         Util_SafeRealloc(desc->extents, (size_t)*allocExtents * sizeof *desc->extents));
   }
   DescriptorExtent *ext = &desc->extents[desc->numExtents++];
   ext->type = type;
   ext->access = access;
   ext->numSectors = numSectors;
   ext->location = location;
}

DiskLibError
DescriptorParseLines(const char *text, size_t length, bool inMemory, DiskDescriptor *desc)
{
   ParseState st = {};
   st.desc = desc;
   st.allocExtents = desc->numExtents;
   DiskLibError err = DISKLIBERR_SUCCESS;
   // Text stops at the first NUL, so a descriptor padded with zeros reads the same as its bare
   // text.
   const char *nul = static_cast<const char *>(memchr(text, '\0', length));
   const char *end = nul != NULL ? nul : text + length;
   const char *p = text;

   while (p < end && DISKLIB_SUCCEEDED(err)) {
      const char *eol = p;
      // In memory a carriage return ends a line by itself, and a CR LF pair gives an extra empty
      // line that IsIgnorable drops. Otherwise a carriage return is removed only at the end of a
      // line.
      while (eol < end && *eol != '\n' && !(inMemory && *eol == '\r')) {
         eol++;
      }
      size_t n = (size_t)(eol - p);
      if (!inMemory && n > 0 && p[n - 1] == '\r') {
         n--;
      }
      // Each line is copied because SplitKeyLine writes terminators into it, which the const text
      // does not allow.
      char *line = Util_SafeStrndup(p, n);
      p = eol < end ? eol + 1 : end;
      if (IsIgnorable(line)) {
         free(line);
         continue;
      }
      LineShape shape = ParseExtentLine(&st, line);
      if (shape == BAD_EXTENT) {
         err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
      } else if (shape == NOT_EXTENT) {
         char *key, *value;
         if (!SplitKeyLine(line, &key, &value)) {
            st.message = "Wrong line format.";
            err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
         } else {
            ApplyKey(&st, key, value, &err);
         }
      }
      free(line);
   }

   // Tested only without an earlier error, so that the first message is kept. The use of
   // extents[0] below relies on this check.
   if (DISKLIB_SUCCEEDED(err) && desc->numExtents == 0) {
      st.message = "Descriptor file contains no extents.";
      err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   }
   if (DISKLIB_FAILED(err)) {
      LogParseFailure(desc, st.message != NULL ? st.message
                                               : "Possible invalid line in descriptor");
      return err;
   }

   // With no createType line the kind follows from where the text lives: a nonzero offset inside a
   // disk file means monolithic sparse, otherwise split sparse. The text lacks this choice, hence
   // dirty.
   if (desc->createType == DISK_CREATETYPE_INVALID) {
      desc->createType = desc->descriptorOffset != 0 ? DISK_CREATETYPE_MONOLITHIC_SPARSE
                                                     : DISK_CREATETYPE_SPLIT_SPARSE;
      desc->dirty = true;
   }
   if (desc->createType == DISK_CREATETYPE_MONOLITHIC_SPARSE) {
      /* The file that embeds the descriptor is the extent, whatever its name now. */
      char *base = NULL;
      File_GetPathName(desc->fileName, NULL, &base);
      free(desc->extents[0].location);
      // Quotes are part of a stored location, so they are added to match what ParseExtentLine
      // keeps.
      desc->extents[0].location = Str_Asprintf(NULL, "\"%s\"", base != NULL ? base : "");
      ASSERT_MEM_ALLOC(desc->extents[0].location);
      free(base);
   }
   return DISKLIBERR_SUCCESS;
}

// Finds the data key that the descriptor's keyID names and hands it over in linkKey, for the
// caller to release. Without a key safe there is nothing to unlock, and the result is success with
// a NULL key.
DiskLibError
DescriptorUnlockDataKey(DiskDescriptor *desc, uint32_t openFlags, KeySafeUserRing *keyRing,
                        DiskLibDataKeyList *dataKeyList, DiskLibDataKey **linkKey)
{
   *linkKey = NULL;
   if (desc->dataKeySafe == NULL) {
      return DISKLIBERR_SUCCESS;
   }
   /* A link opened on its own still needs a list to import into. */
   DiskLibDataKeyList *ownList = NULL;
   if (dataKeyList == NULL) {
      dataKeyList = ownList = DiskLibDataKeyList_Create();
   }
   // A missing ring counts as a ring without the right key. That is not final: the caller's list
   // may already hold the key from a link opened earlier.
   KeySafeError ke = keyRing == NULL ? KEYSAFE_ERROR_NEED_KEY
                                     : KeySafe_Unlock(NULL, desc->dataKeySafe, keyRing);
   if (ke == KEYSAFE_ERROR_SUCCESS) {
      const uint8_t *data = NULL;
      size_t length = 0;
      if (KeySafe_GetData(desc->dataKeySafe, &data, &length) != KEYSAFE_ERROR_SUCCESS ||
          DiskLibDataKeyList_Import(dataKeyList, (const char *)data, length) == 0) {
         // Only logged, because the lookup by keyID below decides whether the key is there.
         Log("DISKLIB-DSCPTR:no keys successfully imported\n");
      }
      KeySafe_Lock(desc->dataKeySafe);
   } else if (ke != KEYSAFE_ERROR_NEED_KEY) {
      LogParseFailure(desc, " Failed to interpret encryption keys.");
      DiskLibDataKeyList_Destroy(ownList);
      return DiskLib_MakeError(DISKLIBERR_KEYSAFE, ke);
   }
   *linkKey = DiskLibDataKeyList_Find(dataKeyList, desc->keyID);
   DiskLibDataKeyList_Destroy(ownList);
   // An open for information only goes on without the key, with linkKey left NULL.
   if (*linkKey == NULL && (openFlags & DISKLIB_OPEN_INFO_ONLY) == 0) {
      LogParseFailure(desc, " Encryption key not available.");
      return DiskLib_MakeError(DISKLIBERR_NEEDKEY, 0);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DescriptorParseText(const char *text, size_t length, bool inMemory, DiskDescriptor *desc,
                    uint32_t openFlags, KeySafeUserRing *keyRing,
                    DiskLibDataKeyList *dataKeyList, DiskExtent **firstExtent,
                    DiskLibDataKey **dataKey)
{
   *firstExtent = NULL;
   DiskLibError err = DescriptorParseLines(text, length, inMemory, desc);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   DiskLibDataKey *linkKey = NULL;
   err = DescriptorUnlockDataKey(desc, openFlags, keyRing, dataKeyList, &linkKey);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   err = DescriptorOpenExtents(desc, openFlags, linkKey, firstExtent);
   if (DISKLIB_FAILED(err)) {
      DiskLibDataKey_Release(linkKey);
      return err;
   }
   // The key passes to a caller that asked for it and is released otherwise. When the link has no
   // key, *dataKey is not written.
   if (linkKey != NULL && dataKey != NULL) {
      *dataKey = linkKey;
   } else {
      DiskLibDataKey_Release(linkKey);
   }
   return DISKLIBERR_SUCCESS;
}
