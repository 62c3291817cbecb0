/*
 * cryptoDict.cpp --
 *
 *    The crypto dictionary and its text form (cryptoDict.h).
 */

#include <errno.h>
#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string_view>
#include <unordered_map>

#include "base64.h"
#include "cryptoDict.h"
#include "cryptoInt.h"
#include "escape.h"
#include "panic.h"
#include "runtimeHooks.h"

// Stores name and value texts in a linked list that keeps insertion order, and converts the list
// to and from an escaped text form. Setters and the importer build private copies of both texts
// and pass them to Store, which replaces an entry in place or appends it. Lookups go through Find,
// and getters decode the stored text on request. Entries own their texts, which are zeroed when
// replaced or freed, so pointers from CryptoDict_Get and the iterator are only borrowed.
typedef struct CryptoDictEntry {
   char *name;
   size_t nameSize;     /* bytes to zero, the NUL excluded */
   char *value;
   size_t valueSize;
   struct CryptoDictEntry *next;
} CryptoDictEntry;

struct CryptoDict {
   // Raised when an allocation fails while storing and not lowered again here, so a caller can
   // make a run of Set calls and check once at the end.
   bool error;
   CryptoDictEntry *head;
   // Address of the link the next new entry goes into: &head while the list is empty, otherwise
   // the last entry's `next`. Appending thus needs neither a walk nor a special case for the first
   // entry.
   CryptoDictEntry **tail;
};

// Holds the entry that the next call will return. It has no hold on the dictionary, which must
// outlive it.
struct CryptoDictIter {
   const CryptoDictEntry *next;
};

/* What CryptoDict_Get answers for an absent name. */
static const char kAbsent[] = "";

CryptoError
CryptoDict_Create(CryptoDict **dict)
{
   ASSERT(dict != NULL);
   CryptoDict *d = static_cast<CryptoDict *>(calloc(1, sizeof *d));
   *dict = d;
   if (d == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   // The record now points into itself, so it must not be moved or copied byte for byte.
   d->tail = &d->head;
   return CRYPTO_ERROR_SUCCESS;
}

void
CryptoDict_Free(CryptoDict *dict)
{
   if (dict == NULL) {
      return;
   }
   CryptoDictEntry *entry = dict->head;
   while (entry != NULL) {
      // Read the link first: the entry is zeroed and freed before the loop moves on.
      CryptoDictEntry *next = entry->next;
      CryptoZeroFree(entry->name, entry->nameSize);
      CryptoZeroFree(entry->value, entry->valueSize);
      CryptoZeroFree(entry, sizeof *entry);
      entry = next;
   }
   CryptoZeroFree(dict, sizeof *dict);
}

bool
CryptoDict_HasError(const CryptoDict *dict)
{
   ASSERT(dict != NULL);
   return dict->error;
}

// Linear search, byte for byte and case-sensitive, up to the first NUL of each name.
static CryptoDictEntry *
Find(const CryptoDict *dict, const char *name)
{
   for (CryptoDictEntry *entry = dict->head; entry != NULL; entry = entry->next) {
      if (strcmp(entry->name, name) == 0) {
         return entry;
      }
   }
   return NULL;
}

/*
 * Stores an entry from texts the dictionary takes over: in place of an
 * existing one (`entry`, its old texts zeroed) or at the end.
 */
static CryptoError
Store(CryptoDict *dict, CryptoDictEntry *entry, char *name, size_t nameSize, char *value,
      size_t valueSize, CryptoDictEntry **stored)
{
   if (entry == NULL) {
      entry = static_cast<CryptoDictEntry *>(calloc(1, sizeof *entry));
      if (entry == NULL) {
         // Store owns both texts from the moment it is called, so it must release them on failure
         // too; callers must not free them again.
         CryptoZeroFree(name, nameSize);
         CryptoZeroFree(value, valueSize);
         dict->error = true;
         return CRYPTO_ERROR_NOMEM;
      }
      *dict->tail = entry;
      dict->tail = &entry->next;
   } else {
      // A replaced entry keeps its place in the list, so the export order does not change.
      CryptoZeroFree(entry->name, entry->nameSize);
      CryptoZeroFree(entry->value, entry->valueSize);
   }
   entry->name = name;
   entry->nameSize = nameSize;
   entry->value = value;
   entry->valueSize = valueSize;
   if (stored != NULL) {
      *stored = entry;
   }
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoDict_Set(CryptoDict *dict, const char *name, const char *value)
{
   ASSERT(dict != NULL && name != NULL && value != NULL);
   size_t nameSize = strlen(name);
   size_t valueSize = strlen(value);
   // Both copies are complete before Store frees any old text, so `name` and `value` may point
   // into the entry being replaced, as when a result of CryptoDict_Get is passed back.
   char *nameCopy = static_cast<char *>(malloc(nameSize + 1));
   char *valueCopy = static_cast<char *>(malloc(valueSize + 1));
   if (nameCopy == NULL || valueCopy == NULL) {
      // Nothing has been copied in yet, so a plain free is enough; one of the two may be NULL.
      free(nameCopy);
      free(valueCopy);
      dict->error = true;
      return CRYPTO_ERROR_NOMEM;
   }
   memcpy(nameCopy, name, nameSize + 1);
   memcpy(valueCopy, value, valueSize + 1);
   return Store(dict, Find(dict, name), nameCopy, nameSize, valueCopy, valueSize, NULL);
}

CryptoError
CryptoDict_SetBase64(CryptoDict *dict, const char *name, const uint8_t *bytes, size_t length)
{
   ASSERT(dict != NULL && name != NULL);
   ASSERT(bytes != NULL || length == 0);
   static const uint8_t kNothing[1] = {0};
   size_t size = Base64_EncodedLength(bytes, length);
   char *text = static_cast<char *>(malloc(size));
   if (text == NULL) {
      dict->error = true;
      return CRYPTO_ERROR_NOMEM;
   }
   size_t textLength = 0;
   // An empty input may come with a NULL pointer; kNothing gives the encoder a valid address while
   // the length stays 0.
   if (!Base64_Encode(length != 0 ? bytes : kNothing, length, text, size, &textLength)) {
      Log("base-64 encoding failed\n");
      CryptoZeroFree(text, size);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   CryptoError err = CryptoDict_Set(dict, name, text);
   // CryptoDict_Set made its own copy, so the temporary text is zeroed whether or not the store
   // succeeded.
   CryptoZeroFree(text, size);
   return err;
}

CryptoError
CryptoDict_SetUint(CryptoDict *dict, const char *name, unsigned long value)
{
   // A 64-bit maximum takes 20 digits and the NUL, so 32 bytes leave room.
   char text[32];
   snprintf(text, sizeof text, "%lu", value);
   return CryptoDict_Set(dict, name, text);
}

// The result belongs to the dictionary and lasts until that name is set again or the dictionary is
// freed. An absent name gives kAbsent, not NULL; CryptoDictHas tells whether an entry exists.
const char *
CryptoDict_Get(const CryptoDict *dict, const char *name)
{
   ASSERT(dict != NULL && name != NULL);
   const CryptoDictEntry *entry = Find(dict, name);
   return entry != NULL ? entry->value : kAbsent;
}

// On success the caller owns `*bytes`; on failure the outputs stay NULL and 0.
CryptoError
CryptoDict_GetBase64(const CryptoDict *dict, const char *name, uint8_t **bytes, size_t *length)
{
   ASSERT(dict != NULL && name != NULL && bytes != NULL && length != NULL);
   *bytes = NULL;
   *length = 0;
   const CryptoDictEntry *entry = Find(dict, name);
   if (entry == NULL) {
      return CRYPTO_ERROR_NAME_NOT_FOUND;
   }
   // Measured up to the first NUL, not taken from valueSize, which can be larger when an imported
   // value held "%00".
   size_t valueLength = strlen(entry->value);
   // The extra byte keeps the request above zero, so a NULL from malloc means failure even for an
   // empty value.
   size_t size = Base64_DecodedLength(entry->value, valueLength) + 1;
   uint8_t *buffer = static_cast<uint8_t *>(malloc(size));
   if (buffer == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   size_t decoded = 0;
   if (!Base64_ValidEncoding(entry->value, valueLength) ||
       !Base64_Decode(entry->value, buffer, size, &decoded)) {
      Log("base-64 decoding failed\n");
      // The buffer may already hold part of a decoded secret, hence the zeroing.
      CryptoZeroFree(buffer, size);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   *bytes = buffer;
   *length = decoded;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoDict_GetUint(const CryptoDict *dict, const char *name, uint32_t *value)
{
   ASSERT(dict != NULL && name != NULL && value != NULL);
   *value = 0;
   const CryptoDictEntry *entry = Find(dict, name);
   if (entry == NULL) {
      return CRYPTO_ERROR_NAME_NOT_FOUND;
   }
   const char *text = entry->value;
   // An empty value reads as 0 and succeeds, unlike an absent name.
   if (*text == '\0') {
      return CRYPTO_ERROR_SUCCESS;
   }
   /* strtoull would also take blanks and a sign; a stored number has neither. */
   if (*text < '0' || *text > '9') {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   char *end = NULL;
   // strtoull reports overflow only through errno, so an old value there must be cleared first.
   errno = 0;
   // Base 0 follows the C prefixes: "16" and "0x10" both give 16, while "010" gives 8. "08" fails,
   // since parsing stops at the 8 and leaves it unread.
   unsigned long long number = strtoull(text, &end, 0);
   if (errno != 0 || *end != '\0' || number > UINT32_MAX) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   *value = (uint32_t)number;
   return CRYPTO_ERROR_SUCCESS;
}

/*
 *----------------------------------------------------------------------
 * Text form.
 *----------------------------------------------------------------------
 */

static bool
NeedsEscape(unsigned char c)
{
   // Control bytes, DEL and everything outside ASCII are escaped, along with the three characters
   // the text form uses itself. A space (0x20) passes unchanged.
   return c < 0x20 || c > 0x7e || c == '%' || c == ':' || c == '=';
}

// Must apply the same test as WriteEscaped, because CryptoDict_Export allocates exactly what this
// counts.
static size_t
EscapedLength(const char *text)
{
   size_t length = 0;
   for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; p++) {
      length += NeedsEscape(*p) ? 3 : 1;
   }
   return length;
}

/* Writes the escaped text (lower-case digits); returns the end. */
static char *
WriteEscaped(char *out, const char *text)
{
   static const char kHex[] = "0123456789abcdef";
   // Read as unsigned, so that a byte from 0x80 up gives a valid index into kHex. For example '='
   // is 0x3d and comes out as "%3d".
   for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; p++) {
      if (NeedsEscape(*p)) {
         *out++ = '%';
         *out++ = kHex[*p >> 4];
         *out++ = kHex[*p & 0xf];
      } else {
         *out++ = (char)*p;
      }
   }
   return out;
}

// Works in two passes: add up the exact size, then write. The caller owns the text, and `*length`
// leaves out the closing NUL.
CryptoError
CryptoDict_Export(const CryptoDict *dict, int flag, char **text, size_t *length)
{
   ASSERT(dict != NULL && text != NULL && length != NULL);
   ASSERT(flag == CRYPTO_DICT_FORM_SEPARATED || flag == CRYPTO_DICT_FORM_LINES);
   *text = NULL;
   *length = 0;

   size_t size = 0;
   for (const CryptoDictEntry *e = dict->head; e != NULL; e = e->next) {
      // The 2 stands for '=' and the separator. Entries a=1 and b=2 count 4 each: "a=1\nb=2\n"
      // takes all 8, while "a=1:b=2" takes 7 because its last entry has no ':' after it.
      size += EscapedLength(e->name) + EscapedLength(e->value) + 2;
   }
   if (flag == CRYPTO_DICT_FORM_SEPARATED && dict->head != NULL) {
      size--;
   }
   char *out = static_cast<char *>(malloc(size + 1));
   if (out == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   char *p = out;
   for (const CryptoDictEntry *e = dict->head; e != NULL; e = e->next) {
      p = WriteEscaped(p, e->name);
      *p++ = '=';
      p = WriteEscaped(p, e->value);
      if (flag == CRYPTO_DICT_FORM_LINES) {
         *p++ = '\n';
      } else if (e->next != NULL) {
         *p++ = ':';
      }
   }
   ASSERT((size_t)(p - out) == size);
   *p = '\0';
   *text = out;
   *length = size;
   return CRYPTO_ERROR_SUCCESS;
}

// Separators of both exported forms are accepted, so the importer needs no flag. A CR LF pair
// gives an empty piece, which is skipped.
static bool
IsSeparator(char c)
{
   return c == '\n' || c == '\r' || c == ':';
}

/* One piece "name=value" into the dictionary; `index` finds earlier names. */
static CryptoError
ImportPiece(CryptoDict *dict, std::unordered_map<std::string_view, CryptoDictEntry *> &index,
            const char *piece, size_t length)
{
   // The first '=' divides the piece: "a=b=c" has the name "a" and the value "b=c". Without any
   // '=' the whole piece is the name and the value is empty.
   const char *eq = static_cast<const char *>(memchr(piece, '=', length));
   size_t nameLength = eq != NULL ? (size_t)(eq - piece) : length;
   const char *valueStart = eq != NULL ? eq + 1 : piece + length;
   size_t nameSize = 0, valueSize = 0;
   // Escapes are undone only after the splitting, so an escaped ':' or '=' is ordinary text by
   // now.
   char *name = Escape_Undo('%', piece, nameLength, &nameSize);
   char *value = Escape_Undo('%', valueStart, (size_t)(piece + length - valueStart), &valueSize);
   if (name == NULL || value == NULL) {
      CryptoZeroFree(name, nameSize);
      CryptoZeroFree(value, valueSize);
      return CRYPTO_ERROR_NOMEM;
   }
   /* A "%00" ends the text early; lookups see it as NUL-terminated. */
   std::string_view key(name, strlen(name));
   auto found = index.find(key);
   CryptoDictEntry *stored = NULL;
   CryptoError err = Store(dict, found != index.end() ? found->second : NULL, name, nameSize,
                           value, valueSize, &stored);
   if (err == CRYPTO_ERROR_SUCCESS) {
      /* The entry's name text changed: key the index by the new one. */
      if (found != index.end()) {
         index.erase(found);
      }
      index.emplace(std::string_view(stored->name, strlen(stored->name)), stored);
   }
   return err;
}

CryptoError
CryptoDict_Import(const char *text, size_t length, CryptoDict **dict)
{
   ASSERT(text != NULL || length == 0);
   ASSERT(dict != NULL);
   CryptoDict *d = NULL;
   CryptoError err = CryptoDict_Create(&d);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   try {
      /* Names seen so far, so that a long text costs linear work. */
      std::unordered_map<std::string_view, CryptoDictEntry *> index;
      size_t start = 0;
      // The loop runs to i == length so that the end of the text closes the last piece. In
      // "a=1\r\nb=2" (8 bytes) pieces are taken at i = 3 and i = 8; at i = 4 start is also 4, so
      // nothing is imported. With length 0 the text is not read at all.
      for (size_t i = 0; i <= length && err == CRYPTO_ERROR_SUCCESS; i++) {
         if (i < length && !IsSeparator(text[i])) {
            continue;
         }
         if (i > start) {
            err = ImportPiece(d, index, text + start, i - start);
         }
         start = i + 1;
      }
   } catch (const std::bad_alloc &) {
      // The index can throw while growing. Entries already stored belong to `d` and go with it
      // below.
      err = CRYPTO_ERROR_NOMEM;
   }
   if (err != CRYPTO_ERROR_SUCCESS) {
      CryptoDict_Free(d);
      *dict = NULL;
      return err;
   }
   *dict = d;
   return CRYPTO_ERROR_SUCCESS;
}

/*
 *----------------------------------------------------------------------
 * Iterators.
 *----------------------------------------------------------------------
 */

CryptoDictIter *
CryptoDictIter_Create(const CryptoDict *dict)
{
   ASSERT(dict != NULL);
   CryptoDictIter *iter = static_cast<CryptoDictIter *>(malloc(sizeof *iter));
   if (iter != NULL) {
      iter->next = dict->head;
   }
   return iter;
}

bool
CryptoDictIter_HasNext(const CryptoDictIter *iter)
{
   ASSERT(iter != NULL);
   return iter->next != NULL;
}

// The texts handed out stay owned by the dictionary; replacing that entry or freeing the
// dictionary ends their life.
bool
CryptoDictIter_Next(CryptoDictIter *iter, const char **name, const char **value)
{
   ASSERT(iter != NULL && name != NULL && value != NULL);
   if (iter->next == NULL) {
      *name = NULL;
      *value = NULL;
      return false;
   }
   *name = iter->next->name;
   *value = iter->next->value;
   iter->next = iter->next->next;
   return true;
}

void
CryptoDictIter_Free(CryptoDictIter *iter)
{
   free(iter);
}

bool
CryptoDictHas(const CryptoDict *dict, const char *name)
{
   ASSERT(dict != NULL && name != NULL);
   return Find(dict, name) != NULL;
}
