/*
 * objectTable.cpp --
 *
 *    Handle table: an integer-keyed red-black tree under a mutex.
 */

#include <pthread.h>
#include <stdlib.h>

#include "objectTable.h"
#include "panic.h"
#include "rbtInt.h"
#include "sync.h"

// Hands out nonzero 32-bit handles for object pointers and finds the pointer again from its
// handle. Adding, removing and looking up do not take the mutex themselves, so callers that share
// a table hold ObjectTable_Lock around them. The tree stores the pointers as plain words and never
// frees the objects. One table for the whole process is made on first use.
struct ObjectTable {
   SyncMutex lock;
   RbtInt *tree;
   uint32_t last;
};

ObjectTable *
ObjectTable_Create(void)
{
   ObjectTable *t = (ObjectTable *)calloc(1, sizeof *t);
   if (t == NULL) {
      return NULL;
   }
   t->tree = RbtInt_Create();
   // Either step can fail; the tree is freed only if it was made, and the mutex needs no undoing
   // because it is the last step.
   if (t->tree == NULL || !SyncMutex_Init(&t->lock, NULL)) {
      if (t->tree != NULL) {
         RbtInt_Destroy(t->tree);
      }
      free(t);
      return NULL;
   }
   return t;
}

void
ObjectTable_Destroy(ObjectTable *table)
{
   if (table == NULL) {
      return;
   }
   SyncMutex_Destroy(&table->lock);
   RbtInt_Destroy(table->tree);
   free(table);
}

void
ObjectTable_Lock(ObjectTable *table)
{
   ASSERT(table != NULL);
   VERIFY(SyncMutex_Lock(&table->lock));
}

void
ObjectTable_Unlock(ObjectTable *table)
{
   ASSERT(table != NULL);
   VERIFY(SyncMutex_Unlock(&table->lock));
}

bool
ObjectTable_Add(ObjectTable *table, void *object, uint32_t *handle)
{
   if (table == NULL) {
      return false;
   }
   // The search resumes after the last handle given out, so a removed handle is not reused at
   // once. With last at 7 and handles 8 and 9 stored, the new one is 10.
   uint32_t start = table->last;
   uint32_t h = start;
   do {
      h++;   // wraps from the largest value to 0, which is skipped
      if (h == start) {
         Panic("ASSERT %s:%d\n", __FILE__, __LINE__);   // every handle is in use
      }
   } while (h == 0 || RbtInt_Find(table->tree, (int32_t)h) != NULL);
   table->last = h;
   *handle = h;
   return RbtInt_Insert(table->tree, (int32_t)h, (uintptr_t)object) != NULL;
}

void
ObjectTable_Remove(ObjectTable *table, uint32_t handle)
{
   ASSERT(table != NULL);
   RbtIntNode *n = RbtInt_Find(table->tree, (int32_t)handle);
   if (n != NULL && handle != 0) {
      RbtInt_Remove(table->tree, n);
   }
}

void *
ObjectTable_Lookup(ObjectTable *table, uint32_t handle)
{
   if (table == NULL || handle == 0) {
      return NULL;
   }
   RbtIntNode *n = RbtInt_Find(table->tree, (int32_t)handle);
   return n != NULL ? (void *)(uintptr_t)n->value : NULL;
}

static ObjectTable *gVmdbTable;
static pthread_once_t gVmdbTableOnce = PTHREAD_ONCE_INIT;

static void
MakeVmdbTable(void)
{
   gVmdbTable = ObjectTable_Create();
   ASSERT_MEM_ALLOC(gVmdbTable);
}

ObjectTable *
VmdbObjectTable_Get(void)
{
   // Threads racing on the first call wait here until MakeVmdbTable has returned, so they all get
   // the same table.
   pthread_once(&gVmdbTableOnce, MakeVmdbTable);
   return gVmdbTable;
}
