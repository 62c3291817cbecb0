/*
 * blockListInt.h --
 *
 *    What the block-list client's files share: the map record, the mapper
 *    back-end table, the line source both back ends read map text from,
 *    and the map-text parser.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "blockList.h"

struct BlockListMap {
   BlockListOpenLunFn openLun;
   BlockListCloseLunFn closeLun;
   BlockListMapResult result;
   struct LunEntry {
      int type;
      char *name;
      void *handle;
   } *lunTable;
   int lunCount;
   struct SortedExtent {
      uint64_t diskOffset;
      uint64_t lunOffset;
      uint64_t length;
      int lun;
   } *extents;
   int extentCount;
   BlockListMapState state;
   void *userData;
   char **propertyNames;
   char **propertyValues;
};

struct BlockListClient {
   BlockListProtocol protocol;
   const BlockListProtocolOps *ops;
   void *priv;
};

/* One extent as a back end's getExtent gives it. */
typedef struct MapperExtent {
   char device[BLOCKLIST_MAX_DEVICE_NAME + 1];
   int lun;
   uint64_t lunOffset;
   uint64_t length;
} MapperExtent;

typedef struct MapperBackend {
   const char *name;
   int (*init)(const char *argument);
   int (*open)(const char *name, bool isVirtualDisk, void *priv);
   int (*getSize)(void *priv, uint64_t *bytes);
   int (*getExtent)(void *priv, uint64_t offset, MapperExtent *extent);
   int (*renew)(void *priv);
   /* An array ending in an empty entry; NULL when there are none. */
   char **(*getPropertyNames)(void *priv);
   const char *(*getProperty)(void *priv, const char *name);
   int (*close)(void *priv);
   void (*exit)(void);
   size_t privateSize;
} MapperBackend;

extern const MapperBackend SlaveMapper;
extern const MapperBackend FileMapper;
extern const BlockListProtocolOps BlockListMapperProtocol;

/*
 * Map text comes line by line from a descriptor: a map file or the map
 * program's output.  Every read waits at most `timeoutMs`, and at most
 * `byteLimit` bytes are taken in all, so that a map program that stops
 * writing, or never stops, cannot hold the caller.
 */
typedef struct LineSource {
   int fd;
   char buffer[4096];
   size_t start;
   size_t end;
   bool eof;
   bool failed;
   int timeoutMs;
   uint64_t bytesRead;
   uint64_t byteLimit;
} LineSource;

void LineSource_Init(LineSource *source, int fd, int timeoutMs, uint64_t byteLimit);
/* The next line without its end, in `line` (BLOCKLIST_MAX_LINE + 1
 * bytes).  1 a line, 0 the end, -1 a line longer than the limit (its rest
 * is skipped) or a failed read. */
int LineSource_Next(LineSource *source, char *line);

/* What a back end keeps of one map text while it is read. */
typedef struct MapText {
   LineSource source;
   uint64_t size;
   uint64_t nextOffset;
   char **propertyNames;
   char **propertyValues;
   bool propertiesRead;
} MapText;

/* Skips to the "Mapping for file" line of `name`: 0 or
 * BLOCKLIST_NO_SUCH_NAME. */
int MapText_FindName(MapText *text, const char *name);
/* The next extent line, which must start at `offset`. */
int MapText_GetExtent(MapText *text, uint64_t offset, MapperExtent *extent);
/* Reads the properties once; an unreadable list gives none. */
char **MapText_GetPropertyNames(MapText *text);
const char *MapText_GetProperty(MapText *text, const char *name);
void MapText_FreeProperties(MapText *text);

/* Parsers of single lines, for the reader above and for tests. */
bool BlockListParseMappingLine(const char *line, char *name, size_t nameSize, uint64_t *size);
/* The number of values read (6 when the line is whole). */
int BlockListParseExtentLine(const char *line, uint64_t *diskOffset, uint64_t *length,
                             char *device, int *lun, uint64_t *lunFirst, uint64_t *lunLast);
bool BlockListParseResultLine(const char *line, int *code);
bool BlockListParseHandleLine(const char *line, uint64_t *handle);
bool BlockListParseCountLine(const char *line, int *count);
bool BlockListParsePropertyLine(const char *line, char *name, char *value);

/* Upper bounds on what one map may hold. */
#define BLOCKLIST_MAX_EXTENTS (1 << 20)
#define BLOCKLIST_MAX_PROPERTIES 4096
#define BLOCKLIST_MAX_TEXT ((uint64_t)256 << 20)

/* How long one read of map text may wait: "blockList.mapTimeoutMs". */
int BlockListMapTimeoutMs(void);
