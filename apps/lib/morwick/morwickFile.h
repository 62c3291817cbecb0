/*
 * morwickFile.h --
 *
 *    A handle's XML settings file: named groups and typed values under one
 *    root element.  The file is the root element alone, written without
 *    indentation, no declaration and no final line feed:
 *
 *        <Morwick version="1">\n<VM>\n<name type="string">a&#x3C;b</name></VM></Morwick>
 *
 *    - The root is the first top-level element named "Morwick" (any case);
 *      a version attribute, when present, is 0 or 1.  Its first child named
 *      VM, VMTeam, VMScript or Batch (any case) gives the handle type 3, 4,
 *      10 or 8.
 *    - A group is an element without a "type" attribute or with type
 *      "group"; a value has type "string" or "integer" and its escaped text
 *      as content.  Names are compared ignoring case and addressed with an
 *      index counting same-named elements from 0.  A name is letters,
 *      digits, "_", "%" and "-" only, so that it reads back as itself.
 *    - A line feed text node precedes each group or value added.
 *    - Values keep every byte: "<", ">" and "&" are stored as "&#x3C;",
 *      "&#x3E;" and "&#x26;", everything else as it is.  Reading accepts
 *      hexadecimal references in either case, decimal references and the
 *      named ones (lt, gt, amp, quot, apos).  A loaded value is turned back
 *      into this stored form at once, so any number of open-and-save cycles
 *      gives the same bytes and the same values.
 *
 *    Files larger than the setting "morwick.file.maxSize" (16 MiB) are not
 *    parsed (OMNEL_E_INVALID_XML).  Saving writes a temporary file beside
 *    the target, syncs it and renames it over (through a symbolic link the
 *    link's target is replaced), keeping mode and, where allowed, owner.
 *
 *    Records are reference counted; the record has no lock of its own.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "morwick/omnelErrors.h"

namespace zel {
namespace NodeLib {
class ElementNode;
}
}

typedef zel::NodeLib::ElementNode MorwickGroup;

typedef struct MorwickFile {
   int32_t refCount;
   char *path;
   int32_t version;
   int32_t lockMode; /* 0 none, 1 write lock held, 2 read lock held */
   zel::NodeLib::ElementNode *document;
   zel::NodeLib::ElementNode *root;
   int32_t handleType;
} MorwickFile;

typedef struct MorwickFileNameValue {
   const char *name;
   int32_t value;
} MorwickFileNameValue;

OmnelError MorwickFile_Open(const char *path, MorwickFile **file, int32_t *handleType);
OmnelError MorwickFile_OpenFromText(const char *name, const char *text, int32_t length,
                                    MorwickFile **file, int32_t *handleType);
OmnelError MorwickFile_Create(const char *path, int32_t handleType, MorwickFile **file);
void MorwickFile_AddRef(MorwickFile *file);
void MorwickFile_Release(MorwickFile *file);
OmnelError MorwickFile_DeleteFile(MorwickFile *file);

OmnelError MorwickFile_GetString(MorwickFile *file, MorwickGroup *group, const char *name,
                                 int32_t index, char **text);
OmnelError MorwickFile_GetInteger(MorwickFile *file, MorwickGroup *group, const char *name,
                                  int32_t index, int32_t *value);
OmnelError MorwickFile_SetString(MorwickFile *file, MorwickGroup *group, const char *name,
                                 int32_t index, const char *text);
OmnelError MorwickFile_SetInteger(MorwickFile *file, MorwickGroup *group, const char *name,
                                  int32_t index, int32_t value);
OmnelError MorwickFile_GetGroup(MorwickFile *file, MorwickGroup *group, const char *name,
                                int32_t index, MorwickGroup **out);
OmnelError MorwickFile_AddGroup(MorwickFile *file, MorwickGroup *group, const char *name,
                                int32_t index, MorwickGroup **out);
OmnelError MorwickFile_GetOrAddGroup(MorwickFile *file, MorwickGroup *group, const char *name,
                                     MorwickGroup **out);
int32_t MorwickFile_Count(MorwickFile *file, MorwickGroup *group, const char *name);
OmnelError MorwickFile_RemoveAt(MorwickFile *file, MorwickGroup *group, const char *name,
                                int32_t index);
OmnelError MorwickFile_RemoveAll(MorwickFile *file, MorwickGroup *group, const char *name);

OmnelError MorwickFile_Save(MorwickFile *file);
OmnelError MorwickFile_SetPath(MorwickFile *file, const char *path);
OmnelError MorwickFile_CopyFrom(MorwickFile *target, MorwickFile *source);
const char *MorwickFile_GetPath(MorwickFile *file);
MorwickGroup *MorwickFile_GetRoot(MorwickFile *file);

OmnelError MorwickFile_Lock(MorwickFile *file, bool write);
/* True on failure. */
bool MorwickFile_Unlock(MorwickFile *file, bool write);
bool MorwickFile_IsLocked(MorwickFile *file, bool write);
/* mode: 1 read, 2 write, 4 execute. */
OmnelError MorwickFile_CheckAccess(MorwickFile *file, int32_t mode);
bool MorwickFile_AccessOk(const char *path, int32_t mode);

bool MorwickFile_LookupValue(const char *name, const MorwickFileNameValue *table, int32_t *value);
bool MorwickFile_LookupName(int32_t value, const MorwickFileNameValue *table, char **name);
