/*
 * morwickPropertyListCommon.cpp --
 *
 *    Typed property lists and their serialised form (morwickMsg.h).  Lists
 *    have no lock; their owner serialises access.
 */
#include "morwickMsg.h"

#include <stdlib.h>
#include <string.h>

#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

/* id, value type and value length precede each serialised value. */
static const size_t kRecordHeaderSize = 12;

// Only resets the head pointer. Called on a list that still has entries it would leak them; use
// MorwickPropertyList_RemoveAll for that.
void
MorwickPropertyList_Init(MorwickPropertyList *list)
{
   VERIFY(list != nullptr);
   list->first = nullptr;
}

// Strings and blobs are the only values that own heap memory, and the entry's type decides which
// pointer is freed. The type must therefore not change once a value is stored.
static void
MorwickPropertyListFreeValue(MorwickPropertyValue *entry)
{
   if (entry->type == MORWICK_PROP_STRING) {
      free(entry->value.strValue);
      entry->value.strValue = nullptr;
   } else if (entry->type == MORWICK_PROP_BLOB) {
      free(entry->value.blobValue.data);
      entry->value.blobValue.data = nullptr;
      entry->value.blobValue.size = 0;
   }
}

// Does not unlink the entry. The caller must have taken it off its list or, like
// MorwickPropertyList_RemoveAll, be dropping the whole list.
void
MorwickPropertyList_FreeEntry(MorwickPropertyValue *entry)
{
   MorwickPropertyListFreeValue(entry);
   free(entry);
}

// Leaves an empty list that can be used again. A null list is accepted, which
// MorwickPropertyList_Deserialize relies on in its argument check.
void
MorwickPropertyList_RemoveAll(MorwickPropertyList *list)
{
   if (list == nullptr) {
      return;
   }
   MorwickPropertyValue *entry = list->first;
   while (entry != nullptr) {
      // The successor is read first because the entry is gone after the next call.
      MorwickPropertyValue *next = entry->next;
      MorwickPropertyList_FreeEntry(entry);
      entry = next;
   }
   list->first = nullptr;
}

// Appends without looking for an entry that has the same id, which is how one id comes to have
// several entries. The list owns the new entry; *out only points into it.
MorwickMsgResult
MorwickPropertyList_CreateProperty(MorwickPropertyList *list, int32_t id, uint32_t type,
                                   MorwickPropertyValue **out)
{
   if (list == nullptr || out == nullptr) {
      return MORWICK_MSG_INVALID_ARG;
   }
   // Zeroed memory gives the entry null string and blob pointers, so a setter can free the old
   // value without asking whether there was one.
   MorwickPropertyValue *entry = (MorwickPropertyValue *)Util_SafeCalloc(1, sizeof *entry);
   entry->id = id;
   entry->type = type;
   entry->dirty = true;
   // Walking the links rather than the entries lets an empty list and a filled one be extended by
   // the same assignment.
   MorwickPropertyValue **link = &list->first;
   while (*link != nullptr) {
      link = &(*link)->next;
   }
   *link = entry;
   *out = entry;
   return MORWICK_MSG_OK;
}

// The index counts entries with this id from 0, whatever their type; the type is compared only
// once the entry is found. With id 7 stored as an integer and then a string, index 1 asked for as
// an integer gives MORWICK_MSG_TYPE_MISMATCH. *out is set in that case too, but not when
// MORWICK_MSG_NO_PROPERTY is returned.
MorwickMsgResult
MorwickPropertyList_FindProperty(MorwickPropertyList *list, int32_t id, uint32_t type,
                                 int32_t index, bool create, MorwickPropertyValue **out)
{
   if (list == nullptr || out == nullptr) {
      return MORWICK_MSG_INVALID_ARG;
   }
   int32_t seen = 0;
   for (MorwickPropertyValue *entry = list->first; entry != nullptr; entry = entry->next) {
      if (entry->id != id) {
         continue;
      }
      if (seen++ == index) {
         *out = entry;
         return (type == MORWICK_PROP_ANY || type == entry->type) ? MORWICK_MSG_OK
                                                                  : MORWICK_MSG_TYPE_MISMATCH;
      }
   }
   if (!create) {
      return MORWICK_MSG_NO_PROPERTY;
   }
   // The new entry goes to the end whatever index was asked for: index 5 with two entries present
   // creates the third.
   return MorwickPropertyList_CreateProperty(list, id, type, out);
}

// The valid indexes for the getters run from 0 to this count minus 1. A null list counts as empty.
int32_t
MorwickPropertyList_CountId(const MorwickPropertyList *list, int32_t id)
{
   int32_t count = 0;
   for (const MorwickPropertyValue *e = list ? list->first : nullptr; e != nullptr; e = e->next) {
      count += e->id == id;
   }
   return count;
}

/* Finds the index-th entry of the type for a getter. */
static MorwickMsgResult
MorwickPropertyListFindForGet(MorwickPropertyList *list, int32_t id, uint32_t type, int32_t index,
                              const void *out, MorwickPropertyValue **entry)
{
   // out is the getter's result pointer, passed along only so that this null test is shared by the
   // getters.
   if (list == nullptr || out == nullptr) {
      return MORWICK_MSG_INVALID_ARG;
   }
   return MorwickPropertyList_FindProperty(list, id, type, index, false, entry);
}

// *value is written only on success. On any other result it keeps its old content, so the caller
// must test the result before using it. The other scalar getters behave the same way.
MorwickMsgResult
MorwickPropertyList_GetInteger(MorwickPropertyList *list, int32_t id, int32_t index,
                               int32_t *value)
{
   MorwickPropertyValue *entry;
   MorwickMsgResult res =
      MorwickPropertyListFindForGet(list, id, MORWICK_PROP_INT32, index, value, &entry);
   if (res == MORWICK_MSG_OK) {
      *value = entry->value.intValue;
   }
   return res;
}

// Hands out a copy that the caller must free and that outlives changes to the list. An entry
// without a string succeeds with a null *value, so success alone does not promise a string.
MorwickMsgResult
MorwickPropertyList_GetString(MorwickPropertyList *list, int32_t id, int32_t index, char **value)
{
   MorwickPropertyValue *entry;
   MorwickMsgResult res =
      MorwickPropertyListFindForGet(list, id, MORWICK_PROP_STRING, index, value, &entry);
   if (res == MORWICK_MSG_OK) {
      *value = entry->value.strValue ? UTIL_STRDUP(entry->value.strValue) : nullptr;
   }
   return res;
}

MorwickMsgResult
MorwickPropertyList_GetBool(MorwickPropertyList *list, int32_t id, int32_t index, bool *value)
{
   MorwickPropertyValue *entry;
   MorwickMsgResult res =
      MorwickPropertyListFindForGet(list, id, MORWICK_PROP_BOOL, index, value, &entry);
   if (res == MORWICK_MSG_OK) {
      *value = entry->value.boolValue;
   }
   return res;
}

MorwickMsgResult
MorwickPropertyList_GetInt64(MorwickPropertyList *list, int32_t id, int32_t index, int64_t *value)
{
   MorwickPropertyValue *entry;
   MorwickMsgResult res =
      MorwickPropertyListFindForGet(list, id, MORWICK_PROP_INT64, index, value, &entry);
   if (res == MORWICK_MSG_OK) {
      *value = entry->value.int64Value;
   }
   return res;
}

// The copy belongs to the caller. An empty blob is a success with size 0 and null data, while a
// failure leaves both outputs untouched.
MorwickMsgResult
MorwickPropertyList_GetBlob(MorwickPropertyList *list, int32_t id, int32_t index, int32_t *size,
                            uint8_t **data)
{
   MorwickPropertyValue *entry;
   // size is tested here because the shared helper sees only the data pointer.
   if (size == nullptr) {
      return MORWICK_MSG_INVALID_ARG;
   }
   MorwickMsgResult res =
      MorwickPropertyListFindForGet(list, id, MORWICK_PROP_BLOB, index, data, &entry);
   if (res != MORWICK_MSG_OK) {
      return res;
   }
   if (entry->value.blobValue.size < 1 || entry->value.blobValue.data == nullptr) {
      *size = 0;
      *data = nullptr;
   } else {
      *size = entry->value.blobValue.size;
      *data = (uint8_t *)Util_SafeMalloc((size_t)*size);
      memcpy(*data, entry->value.blobValue.data, (size_t)*size);
   }
   return res;
}

/* The first entry with the id, created with the setter's type. */
static MorwickMsgResult
MorwickPropertyListFindForSet(MorwickPropertyList *list, int32_t id, uint32_t type,
                              MorwickPropertyValue **entry)
{
   if (list == nullptr) {
      return MORWICK_MSG_INVALID_ARG;
   }
   // Index 0 means that setters reach only the first entry with the id. An existing entry of
   // another type is refused with MORWICK_MSG_TYPE_MISMATCH rather than converted.
   MorwickMsgResult res = MorwickPropertyList_FindProperty(list, id, type, 0, true, entry);
   if (res == MORWICK_MSG_OK) {
      (*entry)->dirty = true;
   }
   return res;
}

// Creates the entry if the id is new, and marks it dirty even when the value does not change. The
// other setters share this through MorwickPropertyListFindForSet.
MorwickMsgResult
MorwickPropertyList_SetInteger(MorwickPropertyList *list, int32_t id, int32_t value)
{
   MorwickPropertyValue *entry;
   MorwickMsgResult res = MorwickPropertyListFindForSet(list, id, MORWICK_PROP_INT32, &entry);
   if (res == MORWICK_MSG_OK) {
      entry->value.intValue = value;
   }
   return res;
}

// The list keeps its own copy, so the caller's string may go away afterwards. A null value clears
// the string but keeps the entry.
MorwickMsgResult
MorwickPropertyList_SetString(MorwickPropertyList *list, int32_t id, const char *value)
{
   MorwickPropertyValue *entry;
   MorwickMsgResult res = MorwickPropertyListFindForSet(list, id, MORWICK_PROP_STRING, &entry);
   if (res == MORWICK_MSG_OK) {
      // The copy is made before the old string is freed, so value may point at the string the
      // entry already holds.
      char *copy = value ? UTIL_STRDUP(value) : nullptr;
      free(entry->value.strValue);
      entry->value.strValue = copy;
   }
   return res;
}

MorwickMsgResult
MorwickPropertyList_SetBool(MorwickPropertyList *list, int32_t id, bool value)
{
   MorwickPropertyValue *entry;
   MorwickMsgResult res = MorwickPropertyListFindForSet(list, id, MORWICK_PROP_BOOL, &entry);
   if (res == MORWICK_MSG_OK) {
      entry->value.boolValue = value;
   }
   return res;
}

MorwickMsgResult
MorwickPropertyList_SetInt64(MorwickPropertyList *list, int32_t id, int64_t value)
{
   MorwickPropertyValue *entry;
   MorwickMsgResult res = MorwickPropertyListFindForSet(list, id, MORWICK_PROP_INT64, &entry);
   if (res == MORWICK_MSG_OK) {
      entry->value.int64Value = value;
   }
   return res;
}

// The bytes are copied, so the caller keeps data. Null data or a size below 1 stores a null
// pointer.
MorwickMsgResult
MorwickPropertyList_SetBlob(MorwickPropertyList *list, int32_t id, int32_t size,
                            const uint8_t *data)
{
   MorwickPropertyValue *entry;
   MorwickMsgResult res = MorwickPropertyListFindForSet(list, id, MORWICK_PROP_BLOB, &entry);
   if (res != MORWICK_MSG_OK) {
      return res;
   }
   uint8_t *copy = nullptr;
   if (data != nullptr && size > 0) {
      copy = (uint8_t *)Util_SafeMalloc((size_t)size);
      memcpy(copy, data, (size_t)size);
   }
   // Freeing comes after the copy, since data may point into the blob being replaced.
   free(entry->value.blobValue.data);
   entry->value.blobValue.data = copy;
   // The size is stored as given even when no data was copied, so readers must look at the pointer
   // as well, as MorwickPropertyList_GetBlob does.
   entry->value.blobValue.size = size;
   return res;
}

// Relinks entries instead of copying them, so ownership passes to dest and pointers to the entries
// stay valid. Their order and dirty marks are kept, and they land behind what dest already holds.
// An id of 0 moves everything. The lists must be distinct, because this walks source while
// relinking it.
void
MorwickPropertyList_MoveEntries(MorwickPropertyList *source, int32_t id,
                                MorwickPropertyList *dest)
{
   MorwickPropertyValue **tail = &dest->first;
   while (*tail != nullptr) {
      tail = &(*tail)->next;
   }
   MorwickPropertyValue **link = &source->first;
   while (*link != nullptr) {
      MorwickPropertyValue *entry = *link;
      if (id != 0 && entry->id != id) {
         // The link advances only past an entry that stays. After a removal it already leads to
         // the next candidate.
         link = &entry->next;
         continue;
      }
      *link = entry->next;
      entry->next = nullptr;
      *tail = entry;
      tail = &entry->next;
   }
}

/* Bytes of an entry's serialised value; false for types that never travel. */
static bool
MorwickPropertyListValueLength(const MorwickPropertyValue *entry, size_t *length)
{
   switch (entry->type) {
   case MORWICK_PROP_INT32:
      *length = 4;
      return true;
   case MORWICK_PROP_STRING:
      /* An entry that never got a string travels as the empty string. */
      *length = (entry->value.strValue ? strlen(entry->value.strValue) : 0) + 1;
      return true;
   case MORWICK_PROP_BOOL:
      *length = 1;
      return true;
   case MORWICK_PROP_INT64:
      *length = 8;
      return true;
   // A blob counts as empty if it lacks either data or a positive size, which also covers a size
   // stored without data.
   case MORWICK_PROP_BLOB:
      *length = entry->value.blobValue.data && entry->value.blobValue.size > 0
                   ? (size_t)entry->value.blobValue.size
                   : 0;
      return true;
   default:
      return false;
   }
}

// length must come from MorwickPropertyListValueLength for the same entry, and out must be zeroed:
// a missing string writes nothing and relies on the zero byte already there.
static void
MorwickPropertyListWriteValue(const MorwickPropertyValue *entry, uint8_t *out, size_t length)
{
   switch (entry->type) {
   case MORWICK_PROP_INT32:
      MorwickMsg_PutU32(out, 0, (uint32_t)entry->value.intValue);
      break;
   case MORWICK_PROP_STRING:
      if (entry->value.strValue != nullptr) {
         memcpy(out, entry->value.strValue, length); /* with its zero byte */
      }
      break;
   case MORWICK_PROP_BOOL:
      out[0] = entry->value.boolValue ? 1 : 0;
      break;
   case MORWICK_PROP_INT64:
      MorwickMsg_PutU64(out, 0, (uint64_t)entry->value.int64Value);
      break;
   case MORWICK_PROP_BLOB:
      if (length > 0) {
         memcpy(out, entry->value.blobValue.data, length);
      }
      break;
   default:
      NOT_REACHED();
   }
}

// Works in two passes, one to measure and one to write. An integer and the string "ab" take (12 +
// 4) + (12 + 3) = 31 bytes. The caller frees the buffer. Dirty marks are not cleared, so a second
// call with dirtyOnly writes the same entries again.
MorwickMsgResult
MorwickPropertyList_Serialize(const MorwickPropertyList *list, bool dirtyOnly, size_t *size,
                              uint8_t **buffer)
{
   if (list == nullptr || buffer == nullptr || size == nullptr) {
      return MORWICK_MSG_INVALID_ARG;
   }
   *buffer = nullptr;
   *size = 0;
   size_t total = 0;
   for (const MorwickPropertyValue *e = list->first; e != nullptr; e = e->next) {
      size_t length;
      if (dirtyOnly && !e->dirty) {
         continue;
      }
      // One selected entry of a type that cannot travel fails the whole call; nothing is allocated
      // yet, and the outputs are already null and 0.
      if (!MorwickPropertyListValueLength(e, &length)) {
         return MORWICK_MSG_NO_PROPERTY;
      }
      total += kRecordHeaderSize + length;
   }
   // At least one byte is requested, so an empty selection still succeeds with a buffer to free
   // and a size of 0.
   uint8_t *out = (uint8_t *)Util_SafeCalloc(1, total ? total : 1);
   size_t offset = 0;
   for (const MorwickPropertyValue *e = list->first; e != nullptr; e = e->next) {
      size_t length;
      // This must select the same entries as the first pass, or the writes would not fit the
      // measured buffer.
      if ((dirtyOnly && !e->dirty) || !MorwickPropertyListValueLength(e, &length)) {
         continue;
      }
      MorwickMsg_PutU32(out, offset, (uint32_t)e->id);
      MorwickMsg_PutU32(out, offset + 4, e->type);
      MorwickMsg_PutU32(out, offset + 8, (uint32_t)length);
      MorwickPropertyListWriteValue(e, out + offset + kRecordHeaderSize, length);
      offset += kRecordHeaderSize + length;
   }
   VERIFY(offset == total);
   *buffer = out;
   *size = total;
   return MORWICK_MSG_OK;
}

/* Stores one record's value; the length is already known to fit the buffer. */
static MorwickMsgResult
MorwickPropertyListReadValue(MorwickPropertyValue *entry, const uint8_t *value, uint32_t length)
{
   switch (entry->type) {
   case MORWICK_PROP_INT32:
      if (length != 4) {
         return MORWICK_MSG_BAD_BODY;
      }
      entry->value.intValue = (int32_t)MorwickMsg_GetU32(value, 0);
      break;
   case MORWICK_PROP_STRING: {
      // The search stays within the record, and finding a zero byte there keeps the string copy
      // below from reading past it. Bytes after the first zero are dropped.
      const void *zero = length ? memchr(value, '\0', length) : nullptr;
      if (zero == nullptr) {
         return MORWICK_MSG_BAD_BODY;
      }
      free(entry->value.strValue);
      entry->value.strValue = UTIL_STRDUP((const char *)value);
      break;
   }
   case MORWICK_PROP_BOOL:
      if (length != 1) {
         return MORWICK_MSG_BAD_BODY;
      }
      entry->value.boolValue = value[0] != 0;
      break;
   case MORWICK_PROP_INT64:
      if (length != 8) {
         return MORWICK_MSG_BAD_BODY;
      }
      entry->value.int64Value = (int64_t)MorwickMsg_GetU64(value, 0);
      break;
   case MORWICK_PROP_BLOB:
      // The entry keeps its blob size as an int32_t, so a larger length could not be represented.
      if (length > INT32_MAX) {
         return MORWICK_MSG_BAD_BODY;
      }
      free(entry->value.blobValue.data);
      // An empty blob gets a one byte allocation, so its pointer is not null although its size is
      // 0.
      entry->value.blobValue.data = (uint8_t *)Util_SafeMalloc(length ? length : 1);
      memcpy(entry->value.blobValue.data, value, length);
      entry->value.blobValue.size = (int32_t)length;
      break;
   default:
      return MORWICK_MSG_NO_PROPERTY;
   }
   entry->dirty = true;
   return MORWICK_MSG_OK;
}

// A new value type has to be added here as well as in the length, write and read functions, or its
// records are refused on arrival.
static bool
MorwickPropertyListTravels(uint32_t type)
{
   return type == MORWICK_PROP_INT32 || type == MORWICK_PROP_STRING ||
          type == MORWICK_PROP_BOOL || type == MORWICK_PROP_INT64 || type == MORWICK_PROP_BLOB;
}

// Merges the records into the list, so entries whose id does not occur in the buffer survive a
// success. Any failure empties the list, including what it held before the call. An empty buffer
// that is not null succeeds and changes nothing.
MorwickMsgResult
MorwickPropertyList_Deserialize(MorwickPropertyList *list, const uint8_t *buffer, size_t size)
{
   MorwickMsgResult res = MORWICK_MSG_OK;
   if (list == nullptr || buffer == nullptr) {
      MorwickPropertyList_RemoveAll(list);
      return MORWICK_MSG_INVALID_ARG;
   }
   /* A record needs its header and at least one value byte; a shorter
    * tail (a last record with an empty value) is left out. */
   size_t offset = 0;
   // offset never exceeds size, so the subtraction cannot wrap. For the 31 byte example of an
   // integer and "ab", 31 and then 15 bytes remain, and the loop ends at 0.
   while (size - offset > kRecordHeaderSize) {
      int32_t id = (int32_t)MorwickMsg_GetU32(buffer, offset);
      uint32_t type = MorwickMsg_GetU32(buffer, offset + 4);
      uint32_t length = MorwickMsg_GetU32(buffer, offset + 8);
      size_t valueOffset = offset + kRecordHeaderSize;
      // The type is tested before the lookup because MorwickPropertyList_FindProperty would create
      // an entry of whatever type it is given.
      if (!MorwickPropertyListTravels(type)) {
         Log("MORWICKMSG: property %d has value type %u, which no message carries\n", id, type);
         res = MORWICK_MSG_NO_PROPERTY;
         break;
      }
      // Compares with the bytes left instead of adding length to the offset, a sum that could
      // overflow where size_t has 32 bits.
      if (length > size - valueOffset) {
         Log("MORWICKMSG: property %d claims %u bytes, %zu remain\n", id, length,
             size - valueOffset);
         res = MORWICK_MSG_BAD_BODY;
         break;
      }
      MorwickPropertyValue *entry;
      // Index 0 makes records with the same id and type share one entry, the last one winning. A
      // record whose type differs from the entry already there ends the whole call.
      res = MorwickPropertyList_FindProperty(list, id, type, 0, true, &entry);
      if (res == MORWICK_MSG_OK) {
         res = MorwickPropertyListReadValue(entry, buffer + valueOffset, length);
      }
      if (res != MORWICK_MSG_OK) {
         Log("MORWICKMSG: property %d (type %u, %u bytes) refused: %s\n", id, type, length,
             MorwickMsg_ResultText(res));
         break;
      }
      offset = valueOffset + length;
   }
   if (res != MORWICK_MSG_OK) {
      MorwickPropertyList_RemoveAll(list);
   }
   return res;
}
