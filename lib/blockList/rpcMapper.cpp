/*
 * rpcMapper.cpp --
 *
 *    The mapper protocol: a client protocol ("file", "slave") served by the
 *    mapper back end of the same name.  Its map request walks the back
 *    end's extents from offset 0 to the size and gathers them per LUN,
 *    then takes the properties.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "blockListInt.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

// Drives a back end through its function table and builds the client's map from the answers.
// Opening a protocol picks the back end by name and initializes it; each map request then
// allocates one record, opens the back end on it and gathers extents and properties into the
// result. A successful result owns that record through backendPrivate, which renew and unmap need.
// Unmap closes the back end and frees the record and the lists, while a failed map request cleans
// up by itself.
const MapperBackend *const kBackends[] = {&FileMapper, &SlaveMapper};

struct MapperProtocol {
   const MapperBackend *backend;
};

/* What the mapper keeps in a result's private slot. */
struct MapperRequest {
   // Kept here as well because unmap and renew ignore their protocol argument and work from the
   // result alone.
   const MapperBackend *backend;
   // Tells a failed open, after which close must not be called, from a later failure, which needs
   // it.
   bool opened;
   /* The back end's own record follows. */
   void *Private() { return this + 1; }
};

int
MapperOpen(const char *protocolName, const char *server, const char *, const char *, void **priv)
{
   const MapperBackend *backend = NULL;
   for (const MapperBackend *b : kBackends) {
      if (protocolName != NULL && strcmp(b->name, protocolName) == 0) {
         backend = b;
      }
   }
   if (backend == NULL) {
      Log("No backend known with name %s\n", protocolName != NULL ? protocolName : "");
      return BLOCKLIST_INVALID_ARGUMENT;
   }
   // Nothing is allocated before this succeeds, so a failure needs no cleanup. Each success is
   // paired with the exit call in MapperClose.
   int result = backend->init(server);
   if (result != BLOCKLIST_SUCCESS) {
      Log("Could not initialize mapper backend\n");
      return result;
   }
   MapperProtocol *protocol = (MapperProtocol *)Util_SafeCalloc(1, sizeof *protocol);
   protocol->backend = backend;
   *priv = protocol;
   return BLOCKLIST_SUCCESS;
}

void
MapperClose(void *priv)
{
   MapperProtocol *protocol = (MapperProtocol *)priv;
   protocol->backend->exit();
   free(protocol);
}

void
MapperPrintError(int code)
{
   Log("%s\n", BlockList_ErrorText(code));
}

void
FreeLists(BlockListMapResult *result)
{
   while (result->luns != NULL) {
      BlockListLun *lun = result->luns;
      // The head moves on before the node is freed. Both lists end up NULL, so the result can be
      // passed in again.
      result->luns = lun->next;
      while (lun->extents != NULL) {
         BlockListExtent *e = lun->extents;
         lun->extents = e->next;
         free(e);
      }
      free(lun);
   }
   while (result->properties != NULL) {
      BlockListProperty *p = result->properties;
      result->properties = p->next;
      free(p->name);
      free(p->value);
      free(p);
   }
}

/* Adds the extent at the front of its LUN's list, the LUN at the front of
 * the result's when it is new. */
void
AddExtent(BlockListMapResult *result, uint64_t diskOffset, const MapperExtent *extent)
{
   char name[BLOCKLIST_MAX_LUN_NAME + 1];
   // Device and number together identify a LUN: "dev" and 3 give "dev/3", and extents with the
   // same text share one entry.
   snprintf(name, sizeof name, "%s/%d", extent->device, extent->lun);
   BlockListLun *lun = result->luns;
   while (lun != NULL && strcmp(lun->name, name) != 0) {
      lun = lun->next;
   }
   if (lun == NULL) {
      lun = (BlockListLun *)Util_SafeCalloc(1, sizeof *lun);
      memcpy(lun->name, name, sizeof name);
      lun->type = BLOCKLIST_LUN_TYPE;
      lun->next = result->luns;
      result->luns = lun;
   }
   BlockListExtent *e = (BlockListExtent *)Util_SafeCalloc(1, sizeof *e);
   e->diskOffset = diskOffset;
   e->lunOffset = extent->lunOffset;
   e->length = extent->length;
   // Extents added at 0, 128 and 256 are therefore listed as 256, 128, 0.
   e->next = lun->extents;
   lun->extents = e;
}

// On failure the result keeps whatever was gathered so far; MapperMap frees it.
int
GatherMap(const MapperBackend *backend, void *priv, BlockListMapResult *result)
{
   uint64_t size;
   int code = backend->getSize(priv, &size);
   if (code != BLOCKLIST_SUCCESS) {
      return code;
   }
   result->size = size;
   uint64_t offset = 0;
   int extents = 0;
   // A size of 0 asks for no extents and goes straight to the properties. The last extent may run
   // past the size: with size 1000, extents of 512 at 0 and 512 end the walk at 1024.
   while (offset < size) {
      // Bounds the memory and time that a map of very many tiny extents could take.
      if (++extents > BLOCKLIST_MAX_EXTENTS) {
         Log("BLOCKLIST: a map of more than %d extents\n", BLOCKLIST_MAX_EXTENTS);
         return BLOCKLIST_RPC_FAILURE;
      }
      MapperExtent extent;
      code = backend->getExtent(priv, offset, &extent);
      if (code != BLOCKLIST_SUCCESS) {
         Log("GetMap returned error %d: Map past end?\n", code);
         return code;
      }
      AddExtent(result, offset, &extent);
      /* An extent running past 64 bits would wrap the walk to its start. */
      if (extent.length > UINT64_MAX - offset) {
         return BLOCKLIST_INCOMPLETE_MAP;
      }
      offset += extent.length;
   }
   // Asked for only after the last extent, because map text holds the property lines behind the
   // extents.
   char **names = backend->getPropertyNames(priv);
   // Appending through the tail keeps the properties in the back end's order, unlike the LUNs and
   // extents.
   BlockListProperty **tail = &result->properties;
   for (int i = 0; names != NULL && names[i][0] != '\0'; i++) {
      const char *value = backend->getProperty(priv, names[i]);
      BlockListProperty *p = (BlockListProperty *)Util_SafeCalloc(1, sizeof *p);
      p->name = UTIL_STRDUP(names[i]);
      p->value = UTIL_STRDUP(value != NULL ? value : "");
      *tail = p;
      tail = &p->next;
   }
   return BLOCKLIST_SUCCESS;
}

int
MapperMap(void *priv, const BlockListMapRequest *request, BlockListMapResult *result)
{
   const MapperBackend *backend = ((MapperProtocol *)priv)->backend;
   Log("MSW: Getting Map for %s\n", request->name);
   // Lists still held by the result are overwritten, not freed, so an earlier map must be unmapped
   // first.
   memset(result, 0, sizeof *result);
   result->blockSize = 512;
   // One zeroed block holds the header and the back end's record. The back ends rely on the zeros:
   // no open descriptor, no property lists, properties not yet read.
   MapperRequest *req = (MapperRequest *)Util_SafeCalloc(1, sizeof(MapperRequest) + backend->privateSize);
   req->backend = backend;
   int code = backend->open(request->name, request->type == BLOCKLIST_MAP_VIRTUAL_DISK, req->Private());
   if (code == BLOCKLIST_SUCCESS) {
      req->opened = true;
      code = GatherMap(backend, req->Private(), result);
   }
   if (code != BLOCKLIST_SUCCESS) {
      if (req->opened) {
         // Must come before the free, since the back end's record lies inside `req`.
         backend->close(req->Private());
      }
      free(req);
      FreeLists(result);
      // backendPrivate is still NULL here, so a later unmap or renew of this result returns
      // BLOCKLIST_INVALID_HANDLE.
      result->status = code;
      Log("MSW: Get Map returning status: %d after error\n", code);
      return code;
   }
   result->backendPrivate = req;
   result->status = BLOCKLIST_SUCCESS;
   Log("MSW: Get Map returning status: %d\n", BLOCKLIST_SUCCESS);
   return BLOCKLIST_SUCCESS;
}

int
MapperUnmap(void *, BlockListMapResult *result)
{
   MapperRequest *req = (MapperRequest *)result->backendPrivate;
   if (req == NULL) {
      return BLOCKLIST_INVALID_HANDLE;
   }
   // The code is only reported: even when it is an error the map is gone and unmap cannot be
   // repeated.
   int code = req->backend->close(req->Private());
   if (code == BLOCKLIST_SUCCESS) {
      Log("MSW: Release request for handle %p processed\n", (void *)req);
   }
   /* The map goes either way: nobody could reach the record after it. */
   free(req);
   // Makes a second unmap, or a renew after this, fail cleanly instead of using the freed record.
   result->backendPrivate = NULL;
   FreeLists(result);
   return code;
}

int
MapperRenew(void *, BlockListMapResult *result)
{
   MapperRequest *req = (MapperRequest *)result->backendPrivate;
   if (req == NULL) {
      return BLOCKLIST_INVALID_HANDLE;
   }
   Log("Renewing lease for handle %p\n", (void *)req);
   return req->backend->renew(req->Private());
}

} // namespace

const BlockListProtocolOps BlockListMapperProtocol = {
   MapperOpen, MapperClose, MapperPrintError, MapperMap, MapperUnmap, MapperRenew,
};
