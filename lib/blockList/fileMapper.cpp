/*
 * fileMapper.cpp --
 *
 *    The "file" mapper back end: map text read from a map file, whose path
 *    is the client's server argument.
 */

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "blockListInt.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

// Serves maps out of one text file. Init keeps a copy of the path in gMapFilePath, and each
// successful open holds its own descriptor and read position in the caller's private record. Open
// reads up to the mapping line of the requested name, so the extent and property calls read on
// from there and must follow the order of the file. Close gives up the descriptor and the property
// lists; exit drops the path.
struct FileMapperPrivate {
   MapText text;
   bool open;
};

char *gMapFilePath;

int
FileMapperInit(const char *path)
{
   if (path == NULL || *path == '\0') {
      Log("Map file name missing\n");
      return BLOCKLIST_INVALID_ARGUMENT;
   }
   // A second init is refused even for the same path, until FileMapperExit sets the pointer back
   // to NULL.
   if (gMapFilePath != NULL) {
      Log("FileMapper is already initialized\n");
      return BLOCKLIST_ALREADY_INITIALIZED;
   }
   gMapFilePath = UTIL_STRDUP(path);
   return BLOCKLIST_SUCCESS;
}

void
FileMapperExit(void)
{
   free(gMapFilePath);
   gMapFilePath = NULL;
}

int
FileMapperOpen(const char *name, bool, void *priv)
{
   FileMapperPrivate *p = (FileMapperPrivate *)priv;
   if (gMapFilePath == NULL) {
      return BLOCKLIST_NOT_INITIALIZED;
   }
   int fd = open(gMapFilePath, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      Log("Could not open map file\n");
      return BLOCKLIST_RPC_FAILURE;
   }
   LineSource_Init(&p->text.source, fd, BlockListMapTimeoutMs(), BLOCKLIST_MAX_TEXT);
   int result = MapText_FindName(&p->text, name);
   // p->open is still false here, so FileMapperClose would leave this descriptor open; it has to
   // be closed before returning.
   if (result != BLOCKLIST_SUCCESS) {
      close(fd);
      return result;
   }
   p->open = true;
   return BLOCKLIST_SUCCESS;
}

int
FileMapperGetSize(void *priv, uint64_t *bytes)
{
   *bytes = ((FileMapperPrivate *)priv)->text.size;
   return BLOCKLIST_SUCCESS;
}

int
FileMapperGetExtent(void *priv, uint64_t offset, MapperExtent *extent)
{
   return MapText_GetExtent(&((FileMapperPrivate *)priv)->text, offset, extent);
}

int
FileMapperRenew(void *)
{
   return BLOCKLIST_SUCCESS;
}

char **
FileMapperGetPropertyNames(void *priv)
{
   return MapText_GetPropertyNames(&((FileMapperPrivate *)priv)->text);
}

const char *
FileMapperGetProperty(void *priv, const char *name)
{
   return MapText_GetProperty(&((FileMapperPrivate *)priv)->text, name);
}

int
FileMapperClose(void *priv)
{
   FileMapperPrivate *p = (FileMapperPrivate *)priv;
   // Clearing the flag keeps a repeated close from closing a descriptor number that has since been
   // reused.
   if (p->open) {
      close(p->text.source.fd);
      p->open = false;
   }
   MapText_FreeProperties(&p->text);
   return BLOCKLIST_SUCCESS;
}

} // namespace

const MapperBackend FileMapper = {
   "file",
   FileMapperInit,
   FileMapperOpen,
   FileMapperGetSize,
   FileMapperGetExtent,
   FileMapperRenew,
   FileMapperGetPropertyNames,
   FileMapperGetProperty,
   FileMapperClose,
   FileMapperExit,
   sizeof(FileMapperPrivate),
};
