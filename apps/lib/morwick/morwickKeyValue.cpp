/*
 * morwickKeyValue.cpp --
 *
 *    Properties whose database value is an array of elements, each with a
 *    "key" and a "value" child (morwickHandleProperties.h).
 */
#include "morwick/morwickHandleProperties.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "runtimeHooks.h"
#include "util.h"
#include "vmdb.h"

/* The live handle with a database context, locked; null otherwise. */
static MorwickHandleState *
MorwickKeyValueLock(MorwickHandle handle)
{
   MorwickHandleState *h = Morwick_GetHandleState(handle, MORWICK_FIND_LIVE, nullptr);
   if (h == nullptr) {
      return nullptr;
   }
   MORWICK_LOCK(h);
   // dbCtx is tested under the lock. A null return means that nothing is locked, so callers must
   // not unlock then.
   if (h->dbCtx == nullptr) {
      MORWICK_UNLOCK(h);
      return nullptr;
   }
   return h;
}

/* The array's data elements, relative to the array node made current. */
static OmnelError
MorwickKeyValueElements(VmdbCtx *ctx, std::vector<std::string> *elements)
{
   char array[VMDB_PATH_SIZE];
   char elem[VMDB_PATH_SIZE];
   if (Vmdb_GetCurrentPath(ctx, array) < 0) {
      return RUKI_VMDB_ERROR;
   }
   VmdbResult res = Vmdb_GetFirstChild(ctx, array, elem);
   // elem is both input and output of the sibling call and so serves as the cursor. The continue
   // below still reaches that call.
   for (; res == VMDB_S_OK; res = Vmdb_GetNextSibling(ctx, elem, elem)) {
      size_t len = strlen(elem);
      if (len >= 2 && strcmp(elem + len - 2, "#/") == 0) {
         continue; /* the array's pattern, not an element */
      }
      elements->push_back(elem);
   }
   // A result below VMDB_S_OK is a failure. Any other result that ends the loop counts as the end
   // of the children, even when no element was found.
   return res < VMDB_S_OK ? RUKI_VMDB_ERROR : OMNEL_OK;
}

// Accepts partly filled lists: slots that were not reached are still null from the zeroing
// allocation, and free ignores null.
static void
MorwickFreeStrings(char **strings, int32_t count)
{
   for (int32_t i = 0; strings != nullptr && i < count; i++) {
      free(strings[i]);
   }
   free(strings);
}

// Fills two parallel lists, where keys[i] belongs to values[i]. The outputs are assigned only
// after all elements were read, so an error leaves them untouched. The caller holds the lock and,
// on success, owns the lists and their strings.
static OmnelError
MorwickKeyValueRead(MorwickHandleState *h, const MorwickPropertyRow *row, char ***keys,
                    char ***values, int32_t *count)
{
   VmdbCtx *ctx = h->dbCtx;
   // The path is set in steps, parent, handle, then row, so that a relative path can build on the
   // one before it. A null value path of the parent or handle skips that step.
   if ((h->parent != nullptr && h->parent->valuePath != nullptr &&
        Vmdb_SetCurrentPath(ctx, h->parent->valuePath) < 0) ||
       (h->valuePath != nullptr && Vmdb_SetCurrentPath(ctx, h->valuePath) < 0) ||
       Vmdb_SetCurrentPath(ctx, row->valuePath) < 0) {
      return RUKI_VMDB_ERROR;
   }
   std::vector<std::string> elements;
   OmnelError err = MorwickKeyValueElements(ctx, &elements);
   if (err != OMNEL_OK) {
      return err;
   }
   int32_t n = (int32_t)elements.size();
   // The extra slot leaves a null after the last string: two elements give three slots. An empty
   // array thus yields non-null lists with count 0.
   char **k = (char **)Util_SafeCalloc((size_t)n + 1, sizeof *k);
   char **v = (char **)Util_SafeCalloc((size_t)n + 1, sizeof *v);
   for (int32_t i = 0; i < n && err == OMNEL_OK; i++) {
      if (Vmdb_AllocGet(ctx, nullptr, (elements[i] + "key").c_str(), &k[i]) < 0 ||
          Vmdb_AllocGet(ctx, nullptr, (elements[i] + "value").c_str(), &v[i]) < 0) {
         err = RUKI_VMDB_ERROR;
      }
   }
   if (err != OMNEL_OK) {
      MorwickFreeStrings(k, n);
      MorwickFreeStrings(v, n);
      return err;
   }
   *keys = k;
   *values = v;
   *count = n;
   return OMNEL_OK;
}

// Clears the outputs before the handle lookup, so later failures report null lists and count 0.
// The lock stays held through the read, which moves the current path of the handle's database
// context.
OmnelError
Morwick_GetKeyValueProperty(MorwickHandle handle, int32_t id, char ***keys, char ***values,
                            int32_t *count)
{
   if (keys == nullptr || values == nullptr || count == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   *keys = nullptr;
   *values = nullptr;
   *count = 0;
   MorwickHandleState *h = MorwickKeyValueLock(handle);
   if (h == nullptr) {
      return OMNEL_E_INVALID_HANDLE;
   }
   const MorwickPropertyRow *row;
   OmnelError err = MorwickFindPropertyRow(h, id, MORWICK_PROP_ANY, &row);
   if (err == OMNEL_OK && (row == nullptr || row->valuePath == nullptr)) {
      err = OMNEL_E_UNRECOGNIZED_PROPERTY;
   }
   if (err == OMNEL_OK) {
      err = MorwickKeyValueRead(h, row, keys, values, count);
   }
   MORWICK_UNLOCK(h);
   return err;
}

// Writes below requestPath, whereas the reader starts from valuePath. The pairs are added in input
// order with an element each, so a repeated key is stored twice, not merged. The caller holds the
// lock.
static OmnelError
MorwickKeyValueWrite(MorwickHandleState *h, const char *path, const char *const *keys,
                     const char *const *values, int32_t count)
{
   VmdbCtx *ctx = h->dbCtx;
   char array[VMDB_PATH_SIZE];
   if (Vmdb_SetCurrentPath(ctx, h->requestPath) < 0 || Vmdb_SetCurrentPath(ctx, path) < 0 ||
       Vmdb_GetCurrentPath(ctx, array) < 0) {
      return RUKI_VMDB_ERROR;
   }
   /* The new pairs replace the whole array.  An array node that holds no
    * value of its own refuses the empty one; the unset cleared it anyway. */
   if (Vmdb_Unset(ctx, array) < 0) {
      return RUKI_VMDB_ERROR;
   }
   VmdbResult res = Vmdb_Set(ctx, array, "");
   if (res < 0 && res != VMDB_E_TYPE_MISMATCH) {
      return RUKI_VMDB_ERROR;
   }
   std::string pattern = std::string(array) + "#";
   for (int32_t i = 0; i < count; i++) {
      char elem[VMDB_PATH_SIZE];
      if (keys[i] == nullptr || values[i] == nullptr) {
         return OMNEL_E_INVALID_ARG;
      }
      if (Vmdb_NewArrayIndex(ctx, pattern.c_str(), elem) < 0 ||
          Vmdb_Set(ctx, (std::string(elem) + "key").c_str(), keys[i]) < 0 ||
          Vmdb_Set(ctx, (std::string(elem) + "value").c_str(), values[i]) < 0) {
         return RUKI_VMDB_ERROR;
      }
   }
   return OMNEL_OK;
}

// A count below 1 is refused, so this call cannot be used to empty an array.
OmnelError
Morwick_SetKeyValueProperty(MorwickHandle handle, int32_t id, const char *const *keys,
                            const char *const *values, int32_t count)
{
   if (count < 1 || keys == nullptr || values == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   MorwickHandleState *h = MorwickKeyValueLock(handle);
   if (h == nullptr) {
      return OMNEL_E_INVALID_HANDLE;
   }
   OmnelError err = OMNEL_OK;
   const MorwickPropertyRow *row = nullptr;
   if (!MorwickHandle_TakesPendingValues(h)) {
      Log("MORWICK: key/value property written into handle %d of type %d\n", h->id, h->type);
      err = OMNEL_E_NOT_SUPPORTED_ON_HANDLE_TYPE;
   } else {
      err = MorwickFindPropertyRow(h, id, MORWICK_PROP_ANY, &row);
   }
   // row is still null if a check above failed, which makes path null too; testing err first below
   // keeps the earlier error from being replaced.
   bool fullPaths = (HandleTypeTable[h->type].flags & MORWICK_TF_FULL_PATHS) != 0;
   const char *path = row == nullptr ? nullptr : fullPaths ? row->valuePath : row->requestPath;
   if (err == OMNEL_OK && (path == nullptr || h->requestPath == nullptr)) {
      err = OMNEL_E_UNRECOGNIZED_PROPERTY;
   }
   if (err == OMNEL_OK) {
      err = MorwickKeyValueWrite(h, path, keys, values, count);
   }
   MORWICK_UNLOCK(h);
   return err;
}
