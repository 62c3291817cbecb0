/*
 * morwickHandleProperties.cpp --
 *
 *    The table-driven property paths (morwickHandleProperties.h).
 */
#include "morwick/morwickHandleProperties.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base64.h"
#include "morwick/morwickFile.h"
#include "morwick/morwickPropertyList.h"
#include "util.h"
#include "vmdb.h"

/* The part of a device path up to its class node is copied into this. */
static const size_t kClassPathMax = 254;

// Success does not promise a row: for a property list handle the result is OMNEL_OK with a null
// row, because its values have no table. Callers must test the handle type, or the row, before
// using it.
OmnelError
MorwickFindPropertyRow(MorwickHandleState *h, int32_t id, uint32_t expectedType,
                       const MorwickPropertyRow **row)
{
   *row = nullptr;
   if (h->type == MORWICK_HANDLE_PROPERTY_LIST) {
      return OMNEL_OK;
   }
   // The type's own table is searched first, so a row there hides a common row with the same id.
   const MorwickPropertyRow *found = MorwickPropertyTable_Find(h->properties, id);
   if (found == nullptr) {
      found = MorwickPropertyTable_Find(morwickCommonProperties, id);
   }
   if (found == nullptr) {
      return OMNEL_E_UNRECOGNIZED_PROPERTY;
   }
   // MORWICK_PROP_ANY turns the type check off, for callers that want to learn the type from the
   // row.
   if (expectedType != MORWICK_PROP_ANY && found->valueType != expectedType) {
      return OMNEL_E_TYPE_MISMATCH;
   }
   *row = found;
   return OMNEL_OK;
}

/* ---- Lists (PropertyList handles and local storage) ---- */

OmnelError
MorwickPropertyList_ReadValue(MorwickPropertyList *list, int32_t id, int32_t index, uint32_t type,
                              MorwickValue *v)
{
   // Only the member belonging to the type is filled, so the caller must read the same member it
   // asked for.
   switch (type) {
   case MORWICK_PROP_INT32:
      return MorwickPropertyList_GetInteger(list, id, index, &v->intValue);
   case MORWICK_PROP_STRING:
      return MorwickPropertyList_GetString(list, id, index, &v->strValue);
   case MORWICK_PROP_BOOL:
      return MorwickPropertyList_GetBool(list, id, index, &v->boolValue);
   case MORWICK_PROP_HANDLE:
      return MorwickPropertyList_GetHandle(list, id, index, &v->handleValue);
   case MORWICK_PROP_INT64:
      return MorwickPropertyList_GetInt64(list, id, index, &v->int64Value);
   case MORWICK_PROP_BLOB:
      return MorwickPropertyList_GetBlob(list, id, index, &v->blobSize, &v->blobData);
   default:
      return OMNEL_E_UNRECOGNIZED_PROPERTY;
   }
}

OmnelError
MorwickPropertyList_WriteValue(MorwickPropertyList *list, int32_t id, uint32_t type, const MorwickValue *v)
{
   switch (type) {
   case MORWICK_PROP_INT32:
      return MorwickPropertyList_SetInteger(list, id, v->intValue);
   case MORWICK_PROP_STRING:
      return MorwickPropertyList_SetString(list, id, v->strValue);
   case MORWICK_PROP_BOOL:
      return MorwickPropertyList_SetBool(list, id, v->boolValue);
   case MORWICK_PROP_HANDLE:
      return MorwickPropertyList_SetHandle(list, id, v->handleValue);
   case MORWICK_PROP_INT64:
      return MorwickPropertyList_SetInt64(list, id, v->int64Value);
   case MORWICK_PROP_BLOB:
      return MorwickPropertyList_SetBlob(list, id, v->blobSize, v->blobData);
   default:
      return OMNEL_E_UNRECOGNIZED_PROPERTY;
   }
}

/* ---- Text forms shared by the file and the database ---- */

/* Stores a stored text as the value: strings as they are, blobs decoded. */
static OmnelError
MorwickTakeText(char *text, uint32_t type, MorwickValue *v)
{
   // The text is owned here from the start: a string moves into the value, while a blob's text is
   // freed once decoded. The caller must not free it in either case.
   if (type == MORWICK_PROP_STRING) {
      v->strValue = text;
      return OMNEL_OK;
   }
   uint8_t *data = nullptr;
   size_t size = 0;
   // blobSize is a signed 32-bit field, hence the upper limit. A null text is a failure for a
   // blob, though a string may be null.
   bool ok = text != nullptr && Base64_EasyDecode(text, &data, &size) && size <= INT32_MAX;
   free(text);
   if (!ok) {
      // Reached with data set when decoding worked but the result was too large.
      free(data);
      return OMNEL_E_FAIL;
   }
   v->blobData = data;
   v->blobSize = (int32_t)size;
   return OMNEL_OK;
}

/* The text a string or blob value is stored as (allocated), or null. */
static char *
MorwickMakeText(uint32_t type, const MorwickValue *v)
{
   // Both branches return memory that the caller frees; the value keeps its own string or blob.
   if (type == MORWICK_PROP_STRING) {
      return UTIL_STRDUP(v->strValue);
   }
   char *text = nullptr;
   // A null blobData is encoded as zero bytes whatever blobSize says.
   Base64_EasyEncode(v->blobData, v->blobData ? (size_t)v->blobSize : 0, &text);
   return text;
}

static void
MorwickTakeInteger(int32_t value, uint32_t type, MorwickValue *v)
{
   // All three members are set, so callers need not branch on the type. A stored -1 gives intValue
   // -1, boolValue true and int64Value -1.
   v->intValue = value;
   v->boolValue = value != 0;
   v->int64Value = value; /* sign-extended */
   (void)type;
}

static bool
MorwickIsText(uint32_t type)
{
   return type == MORWICK_PROP_STRING || type == MORWICK_PROP_BLOB;
}

static int32_t
MorwickIntegerOf(uint32_t type, const MorwickValue *v)
{
   switch (type) {
   case MORWICK_PROP_BOOL:
      // Booleans are stored as 1 or 0; MorwickTakeInteger reads any nonzero number back as true.
      return v->boolValue ? 1 : 0;
   case MORWICK_PROP_INT64:
      return (int32_t)v->int64Value;
   default:
      return v->intValue;
   }
}

/* ---- The handle's settings file ---- */

static OmnelError
MorwickReadFile(MorwickHandleState *h, const MorwickPropertyRow *row, uint32_t type,
                MorwickValue *v)
{
   // A handle without a settings file reports the value as not found, so callers can tell this
   // from an unknown property.
   if (h->file == nullptr) {
      return OMNEL_E_NOT_FOUND;
   }
   auto *group = (MorwickGroup *)h->fileGroup;
   // The file knows only strings and integers, so blobs travel as Base64 text and every other type
   // as an integer.
   if (MorwickIsText(type)) {
      char *text = nullptr;
      OmnelError err = MorwickFile_GetString(h->file, group, row->valuePath, 0, &text);
      // The text is handed on only after a successful read, and MorwickTakeText then owns it.
      return err ? err : MorwickTakeText(text, type, v);
   }
   int32_t value = 0;
   OmnelError err = MorwickFile_GetInteger(h->file, group, row->valuePath, 0, &value);
   if (err == OMNEL_OK) {
      MorwickTakeInteger(value, type, v);
   }
   return err;
}

static OmnelError
MorwickWriteFile(MorwickHandleState *h, const MorwickPropertyRow *row, uint32_t type,
                 const MorwickValue *v)
{
   // This changes the handle's record only; nothing in this path calls MorwickFile_Save, so that
   // remains a separate step.
   if (h->file == nullptr) {
      return OMNEL_E_NOT_FOUND;
   }
   auto *group = (MorwickGroup *)h->fileGroup;
   if (MorwickIsText(type)) {
      char *text = MorwickMakeText(type, v);
      OmnelError err = MorwickFile_SetString(h->file, group, row->valuePath, 0, text ? text : "");
      free(text);
      return err;
   }
   return MorwickFile_SetInteger(h->file, group, row->valuePath, 0, MorwickIntegerOf(type, v));
}

/* ---- The database ---- */

static OmnelError
MorwickDbResult(VmdbResult res)
{
   // Codes from VMDB_S_OK upward are all successes. Of the failures only "not found" keeps its
   // meaning; the rest become one general database error.
   if (res >= VMDB_S_OK) {
      return OMNEL_OK;
   }
   return res == VMDB_E_NOT_FOUND ? OMNEL_E_NOT_FOUND : RUKI_VMDB_ERROR;
}

/* Moving a context costs a lookup in the schema: a context already there
 * (the usual case of repeated reads) stays. */
static bool
MorwickEnterPath(VmdbCtx *ctx, const char *path)
{
   char current[VMDB_PATH_SIZE];
   // If the current path cannot be read, the code falls through and sets the path anyway.
   if (Vmdb_GetCurrentPath(ctx, current) >= 0 && strcmp(current, path) == 0) {
      return true;
   }
   return Vmdb_SetCurrentPath(ctx, path) >= 0;
}

static OmnelError
MorwickReadDb(MorwickHandleState *h, const MorwickPropertyRow *row, uint32_t type,
              MorwickValue *v)
{
   if (h->dbCtx == nullptr || row->valuePath == nullptr) {
      return OMNEL_E_NOT_FOUND;
   }
   /* A value path from the root needs no parent to start from. */
   bool absolute = h->valuePath != nullptr && h->valuePath[0] == '/';
   // A relative value path is resolved from the parent's, so the context goes to the parent first.
   // With parent "/vm/a" and value path "dev/b" the reads start at "/vm/a/dev/b". A handle without
   // a value path of its own reads from the parent's place.
   if ((!absolute && h->parent != nullptr && h->parent->valuePath != nullptr &&
        Vmdb_SetCurrentPath(h->dbCtx, h->parent->valuePath) < 0) ||
       (h->valuePath != nullptr && !MorwickEnterPath(h->dbCtx, h->valuePath))) {
      return RUKI_VMDB_ERROR;
   }
   if (MorwickIsText(type)) {
      /* Read whole: long annotations and blobs are not cut. */
      char *text = nullptr;
      // The row's path is looked up relative to the context set above, so the order of these steps
      // matters.
      VmdbResult res = Vmdb_AllocGet(h->dbCtx, nullptr, row->valuePath, &text);
      if (res < VMDB_S_OK) {
         return MorwickDbResult(res);
      }
      return MorwickTakeText(text, type, v);
   }
   // The database has its own boolean read. The remaining types come from a 32-bit integer, which
   // MorwickTakeInteger widens.
   if (type == MORWICK_PROP_BOOL) {
      return MorwickDbResult(Vmdb_GetBool(h->dbCtx, row->valuePath, &v->boolValue));
   }
   int32_t value = 0;
   VmdbResult res = Vmdb_GetInt(h->dbCtx, row->valuePath, &value);
   // After a failed read the value is not touched and keeps the zeros that MorwickReadProperty put
   // there.
   if (res >= VMDB_S_OK) {
      MorwickTakeInteger(value, type, v);
   }
   return MorwickDbResult(res);
}

/* A device path's class node is set to the class before the value, so the
 * schema knows which device class the element holds. */
static OmnelError
MorwickSetDeviceClass(VmdbCtx *ctx, const char *path)
{
   // For "val/dev/x/class/disk/size" this finds "/class" at offset 9. The node is then the first
   // 15 characters, "val/dev/x/class", and the class name is "disk".
   const char *cls = strstr(path, "/class");
   if (strstr(path, "val/dev/") == nullptr || cls == nullptr) {
      return OMNEL_OK;
   }
   size_t nodeLength = (size_t)(cls - path) + strlen("/class");
   const char *name = cls + strlen("/class");
   // Skips paths too long for the buffer, paths that end at the class node, and names that merely
   // begin with "/class", such as "/classes".
   if (nodeLength > kClassPathMax || *name != '/') {
      return OMNEL_OK;
   }
   char node[kClassPathMax + 1];
   memcpy(node, path, nodeLength);
   node[nodeLength] = '\0';
   name++;
   // The class name runs to the next slash, or to the end of the path when none follows.
   const char *end = strchr(name, '/');
   std::string className(name, end ? (size_t)(end - name) : strlen(name));
   return Vmdb_Set(ctx, node, className.c_str()) < VMDB_S_OK ? RUKI_VMDB_ERROR : OMNEL_OK;
}

static OmnelError
MorwickWriteDb(MorwickHandleState *h, const MorwickPropertyRow *row, uint32_t type,
               const MorwickValue *v)
{
   // The type's flag picks which of the row's two paths is written: the value path for types with
   // full paths, otherwise the request path.
   bool fullPaths = (HandleTypeTable[h->type].flags & MORWICK_TF_FULL_PATHS) != 0;
   const char *path = fullPaths ? row->valuePath : row->requestPath;
   if (h->dbCtx == nullptr || path == nullptr || h->requestPath == nullptr) {
      return OMNEL_E_UNRECOGNIZED_PROPERTY;
   }
   /* The database holds 32 bits: a wider value is refused, not cut. */
   if (type == MORWICK_PROP_INT64 && (v->int64Value < INT32_MIN || v->int64Value > INT32_MAX)) {
      return OMNEL_E_INVALID_PROPERTY_VALUE;
   }
   // Writes start from the handle's request path and reads from its value path. Both share one
   // context, so a write can move it away, and a read has to check the current path again.
   if (Vmdb_SetCurrentPath(h->dbCtx, h->requestPath) < 0) {
      return RUKI_VMDB_ERROR;
   }
   if (!fullPaths) {
      // The class goes in first; if that fails, the value is not written at all.
      OmnelError err = MorwickSetDeviceClass(h->dbCtx, path);
      if (err != OMNEL_OK) {
         return err;
      }
   }
   VmdbResult res;
   switch (type) {
   case MORWICK_PROP_STRING:
   case MORWICK_PROP_BLOB: {
      char *text = MorwickMakeText(type, v);
      res = Vmdb_Set(h->dbCtx, path, text ? text : "");
      free(text);
      break;
   }
   case MORWICK_PROP_BOOL:
      res = Vmdb_SetBool(h->dbCtx, path, v->boolValue);
      break;
   case MORWICK_PROP_INT64:
      // The cast loses nothing, since wider values were refused above.
      res = Vmdb_SetInt(h->dbCtx, path, (int32_t)v->int64Value);
      break;
   default:
      res = Vmdb_SetInt(h->dbCtx, path, v->intValue);
      break;
   }
   return MorwickDbResult(res);
}

/* ---- The type's slots ---- */

static OmnelError
MorwickReadSlot(MorwickHandleState *h, int32_t id, uint32_t type, MorwickValue *v)
{
   // Property 1 is a 64-bit number kept in the handle itself. It is answered before the operations
   // are looked at, so it works even for a type that has none.
   if (id == 1) {
      v->int64Value = h->clientValue;
      return OMNEL_OK;
   }
   // Both the operations table and each of its slots may be null; either way the property counts
   // as unrecognized for this type.
   const MorwickTypeOps *ops = h->ops;
   OmnelError none = OMNEL_E_UNRECOGNIZED_PROPERTY;
   switch (type) {
   case MORWICK_PROP_INT32:
      return ops && ops->getInt ? ops->getInt(h, id, &v->intValue) : none;
   case MORWICK_PROP_STRING:
      return ops && ops->getString ? ops->getString(h, id, &v->strValue) : none;
   case MORWICK_PROP_BOOL:
      return ops && ops->getBool ? ops->getBool(h, id, &v->boolValue) : none;
   case MORWICK_PROP_HANDLE:
      return ops && ops->getHandle ? ops->getHandle(h, id, &v->handleValue) : none;
   case MORWICK_PROP_INT64:
      return ops && ops->getInt64 ? ops->getInt64(h, id, &v->int64Value) : none;
   case MORWICK_PROP_BLOB:
      return ops && ops->getBlob ? ops->getBlob(h, id, &v->blobSize, &v->blobData) : none;
   default:
      return none;
   }
}

static OmnelError
MorwickWriteSlot(MorwickHandleState *h, int32_t id, uint32_t type, const MorwickValue *v)
{
   // The counterpart of the case in MorwickReadSlot, so what is set here is read back without
   // asking the type.
   if (id == 1) {
      h->clientValue = v->int64Value;
      return OMNEL_OK;
   }
   const MorwickTypeOps *ops = h->ops;
   OmnelError none = OMNEL_E_UNRECOGNIZED_PROPERTY;
   switch (type) {
   case MORWICK_PROP_INT32:
      return ops && ops->setInt ? ops->setInt(h, id, v->intValue) : none;
   case MORWICK_PROP_STRING:
      return ops && ops->setString ? ops->setString(h, id, v->strValue) : none;
   case MORWICK_PROP_BOOL:
      return ops && ops->setBool ? ops->setBool(h, id, v->boolValue) : none;
   case MORWICK_PROP_HANDLE:
      return ops && ops->setHandle ? ops->setHandle(h, id, v->handleValue) : none;
   case MORWICK_PROP_INT64:
      return ops && ops->setInt64 ? ops->setInt64(h, id, v->int64Value) : none;
   case MORWICK_PROP_BLOB:
      return ops && ops->setBlob ? ops->setBlob(h, id, v->blobSize, v->blobData) : none;
   default:
      return none;
   }
}

/* ---- Dispatch on where the value lives ---- */

OmnelError
MorwickReadProperty(MorwickHandleState *h, const MorwickPropertyRow *row, int32_t id,
                    uint32_t type, MorwickValue *v)
{
   // Clearing comes first because Morwick_GetProperties passes the value to the caller even after
   // a failed read: the caller then gets zero or null instead of stray bytes.
   memset(v, 0, sizeof *v);
   // This test must stay ahead of any use of the row, which is null for property list handles.
   if (h->type == MORWICK_HANDLE_PROPERTY_LIST) {
      return MorwickPropertyList_ReadValue((MorwickPropertyList *)h->typeData, id, 0, type, v);
   }
   // The storage kinds work as bits here. If localMask contains the bit of MORWICK_STORE_FILE, a
   // file row is served from the handle's localList and the file is not consulted.
   if (row->kind & h->localMask) {
      return MorwickPropertyList_ReadValue(&h->localList, id, 0, type, v);
   }
   switch (row->kind) {
   case MORWICK_STORE_FILE:
      return MorwickReadFile(h, row, type, v);
   case MORWICK_STORE_DB:
      return MorwickReadDb(h, row, type, v);
   case MORWICK_STORE_TYPE:
      return MorwickReadSlot(h, id, type, v);
   default:
      return OMNEL_OK; /* stored nowhere: cleared */
   }
}

OmnelError
MorwickWriteProperty(MorwickHandleState *h, const MorwickPropertyRow *row, int32_t id,
                     uint32_t type, const MorwickValue *v)
{
   // Null strings are refused before the storage is chosen, so none of the writers has to deal
   // with one. A null blob is allowed and is stored as empty text in the file or database.
   if (type == MORWICK_PROP_STRING && v->strValue == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   if (h->type == MORWICK_HANDLE_PROPERTY_LIST) {
      return MorwickPropertyList_WriteValue((MorwickPropertyList *)h->typeData, id, type, v);
   }
   // The same redirection as in MorwickReadProperty; the two must agree, or a value written
   // locally would be looked for elsewhere.
   if (row->kind & h->localMask) {
      return MorwickPropertyList_WriteValue(&h->localList, id, type, v);
   }
   switch (row->kind) {
   case MORWICK_STORE_FILE:
      return MorwickWriteFile(h, row, type, v);
   case MORWICK_STORE_DB:
      return MorwickWriteDb(h, row, type, v);
   case MORWICK_STORE_TYPE:
      return MorwickWriteSlot(h, id, type, v);
   // A property stored nowhere accepts the write and drops it, matching the cleared value a read
   // returns.
   default:
      return OMNEL_OK;
   }
}

OmnelError
MorwickFindPropertyRowAndType(MorwickHandleState *h, int32_t id, const MorwickPropertyRow **row,
                          uint32_t *type)
{
   OmnelError err = MorwickFindPropertyRow(h, id, MORWICK_PROP_ANY, row);
   if (err != OMNEL_OK) {
      return err;
   }
   // A property list has no row, so the type is taken from whichever table knows the id. Only the
   // type is borrowed: *row stays null, as the read and write calls expect.
   const MorwickPropertyRow *typed = *row ? *row : MorwickPropertyTable_FindAny(id);
   if (typed == nullptr) {
      return OMNEL_E_UNRECOGNIZED_PROPERTY;
   }
   *type = typed->valueType;
   return OMNEL_OK;
}

/* ---- Values in variadic argument lists ---- */

void
MorwickValue_TakeArg(uint32_t type, bool blobDataFirst, va_list *args, MorwickValue *v)
{
   // The list comes by pointer so that the caller's position moves on. Strings and blobs are not
   // copied: the value only borrows the caller's pointers and must not be passed to
   // MorwickValue_Free.
   switch (type) {
   case MORWICK_PROP_INT32:
      v->intValue = va_arg(*args, int32_t);
      break;
   case MORWICK_PROP_STRING:
      v->strValue = va_arg(*args, char *);
      break;
   case MORWICK_PROP_BOOL:
      // A bool is promoted to int in a variadic call, so it has to be fetched as int. Only its low
      // byte counts: 0x100 reads as false.
      v->boolValue = (va_arg(*args, int) & 0xff) != 0;
      break;
   case MORWICK_PROP_HANDLE:
      v->handleValue = va_arg(*args, MorwickHandle);
      break;
   case MORWICK_PROP_INT64:
      v->int64Value = va_arg(*args, int64_t);
      break;
   case MORWICK_PROP_BLOB:
      // Callers differ in the order of a blob's two arguments. The fetches must follow that order
      // exactly, or each later argument is misread.
      if (blobDataFirst) {
         v->blobData = va_arg(*args, uint8_t *);
         v->blobSize = va_arg(*args, int32_t);
      } else {
         v->blobSize = va_arg(*args, int32_t);
         v->blobData = va_arg(*args, uint8_t *);
      }
      break;
   }
}

void
MorwickValue_PutArg(uint32_t type, const MorwickValue *v, va_list *args)
{
   // Each argument is a non-null pointer to receive the value. A string or blob is handed over as
   // it is, without a copy, so freeing it becomes the receiver's task.
   switch (type) {
   case MORWICK_PROP_INT32:
      *va_arg(*args, int32_t *) = v->intValue;
      break;
   case MORWICK_PROP_STRING:
      *va_arg(*args, char **) = v->strValue;
      break;
   case MORWICK_PROP_BOOL:
      *va_arg(*args, bool *) = v->boolValue;
      break;
   case MORWICK_PROP_HANDLE:
      *va_arg(*args, MorwickHandle *) = v->handleValue;
      break;
   case MORWICK_PROP_INT64:
      *va_arg(*args, int64_t *) = v->int64Value;
      break;
   // A blob takes two pointers, size first and data second.
   case MORWICK_PROP_BLOB:
      *va_arg(*args, int32_t *) = v->blobSize;
      *va_arg(*args, uint8_t **) = v->blobData;
      break;
   }
}

void
MorwickValue_SkipArg(uint32_t type, va_list *args)
{
   (void)va_arg(*args, void *);
   // Must use up as many arguments as MorwickValue_PutArg does for the type, two for a blob and
   // one otherwise, so that the next id is found.
   if (type == MORWICK_PROP_BLOB) {
      (void)va_arg(*args, void *);
   }
}

void
MorwickValue_Free(uint32_t type, MorwickValue *v)
{
   // A handle value carries a reference, which is given back here.
   if (type == MORWICK_PROP_HANDLE && v->handleValue != MORWICK_INVALID_HANDLE) {
      MORWICK_RELEASE(v->handleValue);
   }
   // Both pointers are freed without looking at the type. This relies on the value having been
   // cleared before it was filled, so that unused members are null.
   free(v->strValue);
   free(v->blobData);
   // Clearing makes a second call on the same value do nothing.
   memset(v, 0, sizeof *v);
}

/* ---- Public calls ---- */

static MorwickHandleState *
MorwickPropertiesLock(MorwickHandle handle)
{
   // On success the handle's lock is held on return, and the caller must release it on every path.
   // A null result means that nothing was locked.
   MorwickHandleState *h = Morwick_GetHandleState(handle, MORWICK_FIND_LIVE, nullptr);
   if (h != nullptr) {
      MORWICK_LOCK(h);
   }
   return h;
}

OmnelError
Morwick_GetProperties(MorwickHandle handle, int32_t firstId, ...)
{
   MorwickHandleState *h = MorwickPropertiesLock(handle);
   if (h == nullptr) {
      return OMNEL_E_INVALID_HANDLE;
   }
   va_list args;
   va_start(args, firstId);
   OmnelError err = OMNEL_OK;
   // The arguments are an id, its output pointer or pointers, the next id and so on, closed by an
   // id of 0. One lock spans the whole loop, so the values belong to the same state of the handle.
   for (int32_t id = firstId; id > 0 && err == OMNEL_OK; id = va_arg(args, int32_t)) {
      const MorwickPropertyRow *row;
      uint32_t type = 0;
      MorwickValue v;
      // The type decides how many pointers follow, so an unknown id ends the call: its outputs and
      // those after it are not written.
      if ((err = MorwickFindPropertyRowAndType(h, id, &row, &type)) != OMNEL_OK) {
         break;
      }
      err = MorwickReadProperty(h, row, id, type, &v);
      // Runs after a failed read too, storing the value that MorwickReadProperty cleared.
      MorwickValue_PutArg(type, &v, &args);
   }
   va_end(args);
   MORWICK_UNLOCK(h);
   return err;
}

OmnelError
Morwick_SetProperties(MorwickHandle handle, int32_t firstId, ...)
{
   MorwickHandleState *h = MorwickPropertiesLock(handle);
   if (h == nullptr) {
      return OMNEL_E_INVALID_HANDLE;
   }
   va_list args;
   va_start(args, firstId);
   OmnelError err = OMNEL_OK;
   // Properties are written one by one, and the first failure stops the loop. Values set before it
   // stay set; nothing is rolled back.
   for (int32_t id = firstId; id > 0 && err == OMNEL_OK; id = va_arg(args, int32_t)) {
      const MorwickPropertyRow *row;
      uint32_t type = 0;
      // MorwickValue_TakeArg fills only the member for the type, so the others need to start at
      // zero.
      MorwickValue v = {};
      if ((err = MorwickFindPropertyRowAndType(h, id, &row, &type)) != OMNEL_OK) {
         break;
      }
      // Blobs are passed here as size, then data.
      MorwickValue_TakeArg(type, false, &args, &v);
      err = MorwickWriteProperty(h, row, id, type, &v);
   }
   va_end(args);
   MORWICK_UNLOCK(h);
   return err;
}

OmnelError
Morwick_GetPropertyType(MorwickHandle handle, int32_t id, uint32_t *type)
{
   MorwickHandleState *h = MorwickPropertiesLock(handle);
   if (h == nullptr) {
      return OMNEL_E_INVALID_HANDLE;
   }
   // Only the tables are consulted and no value is read, so this also works for a property whose
   // storage is absent.
   const MorwickPropertyRow *row;
   uint32_t found = 0;
   OmnelError err = MorwickFindPropertyRowAndType(h, id, &row, &found);
   // A null type pointer is allowed, for a caller that only asks whether the handle knows the
   // property.
   if (err == OMNEL_OK && type != nullptr) {
      *type = found;
   }
   MORWICK_UNLOCK(h);
   return err;
}

OmnelError
Morwick_GetPathProperty(MorwickHandle handle, int32_t id, char **path)
{
   if (path == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   *path = nullptr;
   // Morwick_FindHandleByPath calls this with the handle's lock already held, so that lock has to
   // allow nesting within one thread.
   MorwickHandleState *h = MorwickPropertiesLock(handle);
   if (h == nullptr) {
      return OMNEL_E_INVALID_HANDLE;
   }
   const MorwickPropertyRow *row;
   MorwickValue v;
   // Asking for a string row makes any other kind of property fail with a type mismatch before its
   // storage is read.
   OmnelError err = MorwickFindPropertyRow(h, id, MORWICK_PROP_STRING, &row);
   if (err == OMNEL_OK) {
      err = MorwickReadProperty(h, row, id, MORWICK_PROP_STRING, &v);
   }
   // Only a value without any slash is completed. "sub/a.log" and "/x/a.log" are returned as
   // stored.
   if (err == OMNEL_OK && v.strValue != nullptr && strchr(v.strValue, '/') == nullptr) {
      /* A bare file name lives beside the handle's own file. */
      MorwickHandleState *owner = h->temporary && h->source && h->source->file ? h->source : h;
      // A temporary handle uses its source's file when there is one, so both resolve a name to the
      // same folder.
      const char *filePath = owner->file ? MorwickFile_GetPath(owner->file) : nullptr;
      const char *slash = filePath ? strrchr(filePath, '/') : nullptr;
      if (slash != nullptr) {
         // The extra 1 keeps the slash: with the file "/x/vm.cfg" the value "disk.img" becomes
         // "/x/disk.img". If the handle has no file path, or one without a slash, the name stays
         // bare.
         std::string joined(filePath, (size_t)(slash - filePath) + 1);
         joined += v.strValue;
         free(v.strValue);
         v.strValue = UTIL_STRDUP(joined.c_str());
      }
   }
   *path = v.strValue;
   MORWICK_UNLOCK(h);
   return err;
}
