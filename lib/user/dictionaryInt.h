/*
 * dictionaryInt.h --
 *
 *    Shared between the entry and the file halves of the dictionary, and
 *    the seam its tests use to fail the final rename of a write.
 */
#pragma once

#include <stdint.h>

#include "dictionary.h"
#include "dynbuf.h"
#include "hashTable.h"

struct CryptoKey;

struct DictEntry;

/* One line of the loaded file, with its exact text. */
struct DictionaryLine {
   char *text;
   DictEntry *entry;        // the entry it defines, or NULL
   DictionaryLine *next;
};

union DictValue {
   char *s;                 // DICT_ANY, DICT_STRING (may be NULL)
   bool b;
   int32_t l;
   double d;
   int t;
};

struct DictEntry {
   char *name;
   int type;
   DictValue value;
   bool modified;
   int level;               // 0..15
   bool clearFirst;
   bool clearWhenEncrypted;
   DictionaryLine *line;    // the line that defined it, or NULL
   DictEntry *prev;
   DictEntry *next;
};

#define DICT_EXEC_TAIL_MAX 100

struct Dictionary {
   DictEntry *first;
   DictEntry *last;
   HashTable *index;        // name (any case) -> entry; keys are the entries' names
   DictionaryLine *lines;
   const char *loadFile;    // while loading, for messages
   int loadLine;
   bool loading;
   bool modified;
   char execTail[DICT_EXEC_TAIL_MAX + 1];
   bool notPatchable;
   struct KeySafe *keySafe;
   struct CryptoKey *dataKey;
};

DictEntry *DictionaryFind(Dictionary *dict, const char *name);
/* A new untyped entry holding a copy of `text` (NULL allowed), appended to
 * the entries; the name is not checked. */
DictEntry *DictionaryAddRaw(Dictionary *dict, const char *name, const char *text, int level);
void DictionaryRemoveEntry(Dictionary *dict, DictEntry *entry);
void DictionaryFreeLines(Dictionary *dict);
/* Appends a line (taking `text`) after the last line. */
DictionaryLine *DictionaryAppendLine(Dictionary *dict, char *text, DictEntry *entry);
/* The text written for an entry's value in a file line; `buf` holds 1000. */
const char *DictionaryWrittenValue(const DictEntry *entry, char *buf);
/* The value as text for iteration and marshalling, or NULL for no text. */
const char *DictionaryValueText(const DictEntry *entry, char *buf);
/* Destroys the key safe and the data key; the dictionary is then locked
 * or unencrypted. */
void DictionaryDropKeys(Dictionary *dict);
/* Adds the lines of a text as file lines at `level`, comments and blank
 * lines included; duplicates are reported as in loading. */
void DictionaryAddLines(Dictionary *dict, const char *text, size_t length, int level);
/* Appends the "encryption.keySafe" and "encryption.data" lines holding
 * `text` encrypted with the data key; false (logged) on failure. */
bool DictionaryEncryptData(Dictionary *dict, const char *text, size_t length, DynBuf *output);

/* Tests: replace the rename that puts a written file in place (NULL restores
 * rename(2)). */
void DictionarySetRenameForTest(int (*renameFn)(const char *from, const char *to));
