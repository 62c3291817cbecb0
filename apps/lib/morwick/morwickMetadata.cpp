/*
 * morwickMetadata.cpp --
 *
 *    Client metadata handles: attributes, history events and MaxEvents
 *    (morwickMetadata.h).
 */
#include "morwick/morwickMetadata.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "morwick/morwickCallback.h"
#include "morwick/morwickPropertyTables.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

const char kGroup[] = "ClientMetaData";
const char kAttributes[] = "clientMetaDataAttributes";
const char kHistory[] = "HistoryEventList";
const char kEvent[] = "HistoryEvent";
const char kMaxEvents[] = "MaxEvents";
const int32_t kDefaultMaxEvents = 2;

/* The metadata handle locked, with its record; null (nothing locked) for
 * an id that is no live ClientMetadata handle with a record. */
MorwickMetadataRecord *
Lock(MorwickHandle id, MorwickHandleState **state)
{
   void *data = nullptr;
   MorwickHandleState *h = Morwick_GetHandleState(id, MORWICK_HANDLE_CLIENT_METADATA, &data);
   if (h == nullptr) {
      return nullptr;
   }
   MORWICK_LOCK(h);
   // The record is checked again under the lock and returned from there, not from the pointer that
   // the lookup delivered before locking. On success the caller must unlock *state.
   if (h->typeData == nullptr) {
      MORWICK_UNLOCK(h);
      return nullptr;
   }
   *state = h;
   return (MorwickMetadataRecord *)h->typeData;
}

/* Changes go through a working copy, so that they reach the file only
 * with the owner's commit. */
bool
MayChange(MorwickHandleState *h)
{
   // Only a handle marked temporary counts as a working copy. Callers turn a refusal into
   // OMNEL_E_FAIL.
   if (h->temporary) {
      return true;
   }
   Warning("MORWICK: client metadata %d changed outside a working copy\n", h->id);
   return false;
}

// Counts the event groups in the file on each call; the record holds no counter that could go
// stale.
int32_t
EventCount(MorwickHandleState *h, MorwickMetadataRecord *rec)
{
   return MorwickFile_Count(h->file, rec->history, kEvent);
}

/* Drops the oldest events until at most `keep` remain. */
OmnelError
TrimTo(MorwickHandleState *h, MorwickMetadataRecord *rec, int32_t keep)
{
   // Index 0 is the oldest event because new ones are appended. Each removal moves the next one to
   // index 0: with five events and keep 1, the loop runs for counts 5, 4, 3 and 2. The test
   // against 0 ends it even for a negative keep.
   for (int32_t count = EventCount(h, rec); count > keep && count > 0; count--) {
      OmnelError err = MorwickFile_RemoveAt(h->file, rec->history, kEvent, 0);
      if (err != OMNEL_OK) {
         return err;
      }
   }
   return OMNEL_OK;
}

OmnelError
ReadMaxEvents(MorwickHandleState *h, int32_t *value)
{
   OmnelError err =
      MorwickFile_GetInteger(h->file, (MorwickGroup *)h->fileGroup, kMaxEvents, 0, value);
   // A file without the entry is normal and yields the default of 2 without writing it. Other
   // errors are passed on.
   if (err == OMNEL_E_NOT_FOUND) {
      *value = kDefaultMaxEvents;
      return OMNEL_OK;
   }
   return err;
}

// Property 2600, the event limit, is the only integer that this handle type serves.
OmnelError
GetIntProperty(MorwickHandleState *h, int32_t id, int32_t *value)
{
   if (id != 2600 || h->typeData == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   return ReadMaxEvents(h, value);
}

// Stores the limit first and then applies it at once: with five events, a new limit of 3 drops the
// two oldest, and 0 drops them all. If the store fails, no event is removed.
OmnelError
SetIntProperty(MorwickHandleState *h, int32_t id, int32_t value)
{
   if (id != 2600 || h->typeData == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   if (value < 0) {
      return OMNEL_E_INVALID_PROPERTY_VALUE;
   }
   OmnelError err =
      MorwickFile_SetInteger(h->file, (MorwickGroup *)h->fileGroup, kMaxEvents, 0, value);
   if (err != OMNEL_OK) {
      return err;
   }
   return TrimTo(h, (MorwickMetadataRecord *)h->typeData, value);
}

void
FreeRecord(void *data)
{
   free(data);
}

// The table starts zeroed, so operations not assigned here stay null. It is built once and its
// address is registered for the handle type.
const MorwickTypeOps kOps = [] {
   MorwickTypeOps ops = {};
   ops.getInt = GetIntProperty;
   ops.setInt = SetIntProperty;
   ops.freeTypeData = FreeRecord;
   return ops;
}();

/* Finds (or, with create, appends) the three groups of an owner group. */
OmnelError
Groups(MorwickFile *file, MorwickGroup *ownerGroup, bool create, MorwickGroup **group,
       MorwickGroup **attributes, MorwickGroup **history)
{
   // Creating appends a new group even if the owner already has one, while opening reuses an
   // existing group. The two inner groups are looked up only after the outer one succeeded,
   // because they live inside it.
   OmnelError err = create ? MorwickFile_AddGroup(file, ownerGroup, kGroup, -1, group)
                           : MorwickFile_GetOrAddGroup(file, ownerGroup, kGroup, group);
   if (err == OMNEL_OK) {
      err = MorwickFile_GetOrAddGroup(file, *group, kAttributes, attributes);
   }
   if (err == OMNEL_OK) {
      err = MorwickFile_GetOrAddGroup(file, *group, kHistory, history);
   }
   return err;
}

// Shared body of create and open. The handle is allocated first and filled in under its lock; *out
// receives the id only when the groups are in place, so a failure leaves it invalid.
OmnelError
Make(MorwickFile *file, MorwickGroup *ownerGroup, MorwickHandleState *owner, bool create,
     MorwickHandle *out)
{
   VERIFY(out != nullptr);
   *out = MORWICK_INVALID_HANDLE;
   MorwickHandle id = MORWICK_INVALID_HANDLE;
   MorwickHandleState *h = Morwick_AllocHandle(MORWICK_HANDLE_CLIENT_METADATA, file, owner, &id);
   if (h == nullptr) {
      return OMNEL_E_TOO_MANY_HANDLES;
   }
   MORWICK_LOCK(h);
   MorwickGroup *group = nullptr;
   auto *rec = (MorwickMetadataRecord *)Util_SafeCalloc(1, sizeof(MorwickMetadataRecord));
   OmnelError err = Groups(file, ownerGroup, create, &group, &rec->attributes, &rec->history);
   // The record is attached to the handle even when the group lookup failed, so that it is
   // released together with the handle through FreeRecord.
   rec->owner = owner;
   h->typeData = rec;
   h->fileGroup = group;
   MORWICK_UNLOCK(h);
   // The release comes after the unlock, since it may end the handle that contains the lock.
   if (err != OMNEL_OK) {
      MORWICK_RELEASE(id);
      return err;
   }
   *out = id;
   return OMNEL_OK;
}

} // namespace

void
MorwickMetadata_RegisterType(void)
{
   MorwickHandleTypes_Set(MORWICK_HANDLE_CLIENT_METADATA, &kOps, morwickClientMetadataProperties);
}

OmnelError
MorwickMetadata_Create(MorwickFile *file, MorwickGroup *ownerGroup, MorwickHandleState *owner,
                       MorwickHandle *out)
{
   return Make(file, ownerGroup, owner, true, out);
}

OmnelError
MorwickMetadata_Open(MorwickFile *file, MorwickGroup *ownerGroup, MorwickHandleState *owner,
                     MorwickHandle *out)
{
   return Make(file, ownerGroup, owner, false, out);
}

// Moves an existing handle to another file or owner group while its id stays valid. The cached
// group pointers belong to the old place, so all three are looked up again.
OmnelError
MorwickMetadata_Reattach(MorwickHandle id, MorwickFile *file, MorwickGroup *ownerGroup)
{
   MorwickHandleState *h = nullptr;
   MorwickMetadataRecord *rec = Lock(id, &h);
   if (rec == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   if (h->file != file) {
      // The new file is referenced before the old one is released, so the handle does not hold an
      // unreferenced file in between. The same file needs neither step.
      MorwickFile_AddRef(file);
      MorwickFile_Release(h->file);
      h->file = file;
   }
   MorwickGroup *group = nullptr;
   OmnelError err = Groups(file, ownerGroup, false, &group, &rec->attributes, &rec->history);
   h->fileGroup = group;
   MORWICK_UNLOCK(h);
   return err;
}

// The caller gets the text from the file layer and must free it, as the append function here does
// with its own copy.
OmnelError
MorwickMetadata_GetAttribute(MorwickHandle id, const char *name, char **text)
{
   if (name == nullptr || text == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   MorwickHandleState *h = nullptr;
   MorwickMetadataRecord *rec = Lock(id, &h);
   if (rec == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   OmnelError err = MorwickFile_GetString(h->file, rec->attributes, name, 0, text);
   MORWICK_UNLOCK(h);
   return err;
}

// Writes entry 0 of the name, so a second call replaces the text instead of adding another value.
OmnelError
MorwickMetadata_SetAttribute(MorwickHandle id, const char *name, const char *text)
{
   if (name == nullptr || text == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   MorwickHandleState *h = nullptr;
   MorwickMetadataRecord *rec = Lock(id, &h);
   if (rec == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   OmnelError err = MayChange(h) ? MorwickFile_SetString(h->file, rec->attributes, name, 0, text)
                                 : OMNEL_E_FAIL;
   if (err == OMNEL_OK) {
      // Events go out only after a successful write: first for the metadata handle, then for its
      // owner if it has one. Both are fired while the metadata handle is still locked.
      Morwick_FireEvent(h, OMNEL_EVENT_HANDLE_CHANGED, MORWICK_INVALID_HANDLE);
      if (rec->owner != nullptr) {
         Morwick_FireEvent(rec->owner, OMNEL_EVENT_HANDLE_CHANGED, MORWICK_INVALID_HANDLE);
      }
   }
   MORWICK_UNLOCK(h);
   return err;
}

// Reads, joins and writes under a single lock, so no other change made through this handle can
// slip in between. An attribute that does not exist gives the read error and is not created.
OmnelError
MorwickMetadata_AppendAttribute(MorwickHandle id, const char *name, const char *suffix)
{
   if (name == nullptr || suffix == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   MorwickHandleState *h = nullptr;
   MorwickMetadataRecord *rec = Lock(id, &h);
   if (rec == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   // This value is returned when the working-copy check refuses, since the assignment in the
   // condition is then not evaluated.
   OmnelError err = OMNEL_E_FAIL;
   char *old = nullptr;
   if (MayChange(h) &&
       (err = MorwickFile_GetString(h->file, rec->attributes, name, 0, &old)) == OMNEL_OK) {
      std::string joined = std::string(old) + suffix;
      err = MorwickFile_SetString(h->file, rec->attributes, name, 0, joined.c_str());
   }
   // old is still null if nothing was read, which free accepts.
   free(old);
   MORWICK_UNLOCK(h);
   return err;
}

OmnelError
MorwickMetadata_RemoveAttribute(MorwickHandle id, const char *name)
{
   if (name == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   MorwickHandleState *h = nullptr;
   MorwickMetadataRecord *rec = Lock(id, &h);
   if (rec == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   // Removes entry 0 of the name, the same one that the get and set functions use.
   OmnelError err =
      MayChange(h) ? MorwickFile_RemoveAt(h->file, rec->attributes, name, 0) : OMNEL_E_FAIL;
   MORWICK_UNLOCK(h);
   return err;
}

OmnelError
MorwickMetadata_GetNumHistoryEvents(MorwickHandle id, int32_t *count)
{
   if (count == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   MorwickHandleState *h = nullptr;
   MorwickMetadataRecord *rec = Lock(id, &h);
   if (rec == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   *count = EventCount(h, rec);
   MORWICK_UNLOCK(h);
   return OMNEL_OK;
}

// Null output pointers are allowed and skip their field. Reading stops at the first error, so
// outputs filled before it keep their values and the later ones are not written.
OmnelError
MorwickMetadata_GetHistoryEvent(MorwickHandle id, int32_t index, int32_t *eventType,
                                char **description, int32_t *startTime, int32_t *stopTime,
                                int32_t *result)
{
   MorwickHandleState *h = nullptr;
   MorwickMetadataRecord *rec = Lock(id, &h);
   if (rec == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   MorwickGroup *event = nullptr;
   // The index counts from the oldest event, and its range is left to the file layer to check.
   OmnelError err = MorwickFile_GetGroup(h->file, rec->history, kEvent, index, &event);
   if (err == OMNEL_OK && eventType != nullptr) {
      err = MorwickFile_GetInteger(h->file, event, "EventType", 0, eventType);
   }
   if (err == OMNEL_OK && description != nullptr) {
      err = MorwickFile_GetString(h->file, event, "Description", 0, description);
   }
   if (err == OMNEL_OK && startTime != nullptr) {
      err = MorwickFile_GetInteger(h->file, event, "StartTime", 0, startTime);
   }
   if (err == OMNEL_OK && stopTime != nullptr) {
      err = MorwickFile_GetInteger(h->file, event, "StopTime", 0, stopTime);
   }
   if (err == OMNEL_OK && result != nullptr) {
      err = MorwickFile_GetInteger(h->file, event, "Result", 0, result);
   }
   MORWICK_UNLOCK(h);
   return err;
}

OmnelError
MorwickMetadata_AddHistoryEvent(MorwickHandle id, int32_t eventType, const char *description,
                                int32_t startTime, int32_t stopTime, OmnelError result)
{
   MorwickHandleState *h = nullptr;
   MorwickMetadataRecord *rec = Lock(id, &h);
   if (rec == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   int32_t maxEvents = 0;
   // maxEvents is read only for a working copy; a refusal skips both branches below, so the
   // history stays as it was.
   OmnelError err = MayChange(h) ? ReadMaxEvents(h, &maxEvents) : OMNEL_E_FAIL;
   /* Room for the new one; with no room at all nothing is kept. */
   if (err == OMNEL_OK && maxEvents > 0) {
      // Trimming to one less than the limit leaves room for the append. With the default limit of
      // 2 and two stored events, the oldest goes and the new one brings the count back to 2.
      err = TrimTo(h, rec, maxEvents - 1);
      MorwickGroup *event = nullptr;
      if (err == OMNEL_OK) {
         err = MorwickFile_AddGroup(h->file, rec->history, kEvent, -1, &event);
      }
      if (err == OMNEL_OK) {
         err = MorwickFile_SetInteger(h->file, event, "EventType", 0, eventType);
      }
      // A null description is stored as an empty string, so that the field exists when the event
      // is read back.
      if (err == OMNEL_OK) {
         err = MorwickFile_SetString(h->file, event, "Description", 0,
                                     description != nullptr ? description : "");
      }
      if (err == OMNEL_OK) {
         err = MorwickFile_SetInteger(h->file, event, "StartTime", 0, startTime);
      }
      if (err == OMNEL_OK) {
         err = MorwickFile_SetInteger(h->file, event, "StopTime", 0, stopTime);
      }
      if (err == OMNEL_OK) {
         // The casts keep the low 32 bits of the error, which fits the integer that the reading
         // function returns.
         err = MorwickFile_SetInteger(h->file, event, "Result", 0, (int32_t)(uint32_t)result);
      }
   } else if (err == OMNEL_OK) {
      // A limit of 0 also clears events left from before, and the call still succeeds although the
      // new event is not stored.
      err = TrimTo(h, rec, 0);
   }
   MORWICK_UNLOCK(h);
   return err;
}

// Removes only the events; the limit and the attributes stay. If a removal fails midway, the
// events already dropped are gone from the working copy.
OmnelError
MorwickMetadata_ClearHistory(MorwickHandle id)
{
   MorwickHandleState *h = nullptr;
   MorwickMetadataRecord *rec = Lock(id, &h);
   if (rec == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   OmnelError err = MayChange(h) ? TrimTo(h, rec, 0) : OMNEL_E_FAIL;
   MORWICK_UNLOCK(h);
   return err;
}
