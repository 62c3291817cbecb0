/*
 * dictionary.h --
 *
 *    A dictionary holds the named values of one configuration file (the
 *    line format is in dictll.h).  It keeps:
 *      - entries in creation order, indexed by name without regard to case;
 *        an entry holds raw text until its first typed access gives it a
 *        type (string, bool, 32-bit integer, double, tri-state), after which
 *        every access must use that type (a mismatch is a programming error
 *        and stops the process);
 *      - every line of the loaded file with its exact text, in file order,
 *        each linked to the entry it defines.
 *
 *    Writing keeps each untouched line byte for byte: only an entry changed
 *    by the program is rewritten, in its own line's place, and new entries
 *    are appended after one empty line.  Reads with a default create hidden
 *    default entries (level 1) that are never written.  The file is replaced
 *    whole: written to a temporary file beside it, flushed to disk and
 *    renamed over it, so a crash leaves either the old or the new file
 *    (File_ReplaceContents, keeping the file's mode).
 *
 *    Entry levels (4 bits): 0 set by the program, 1 created by a read with a
 *    default, others the level given to a load (kept with their line).
 *
 *    An encrypted file shows only its leading comment lines, the entries
 *    set with DICT_CLEAR_FIRST or DICT_CLEAR_WHEN_ENCRYPTED, and two more:
 *    "encryption.keySafe", the text of a key safe (keySafe.h) that keeps the
 *    data key for each user of a key ring, and "encryption.data", Base64 of
 *    every other line sealed with the data key ("HMAC-SHA-1", cryptoKey.h).
 *    Loaded, such a file is locked: it writes back unchanged.  Unlocking
 *    (with a key ring, or a key locator state that asks for passwords)
 *    replaces the two entries with the lines they protect and keeps the key
 *    safe and data key; writing then seals those lines again.  A failed
 *    unlock changes nothing.  Dictionary_Rekey seals for a new ring with a
 *    new data key, or, without a ring, makes the file clear text.
 *
 *    Failures that the user should see are appended to the pending message
 *    (msg.h) and reported as false.  A dictionary has no lock.
 */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef struct Dictionary Dictionary;

/* Provided by the key store. */
struct KeySafe;
struct KeySafeUserRing;
struct KeyLocatorState;

typedef enum DictionaryType {
   DICT_ANY = 0,       /* raw text (char *) */
   DICT_STRING = 1,    /* char * */
   DICT_BOOL = 2,      /* bool */
   DICT_LONG = 3,      /* int32_t */
   DICT_DOUBLE = 4,    /* double */
   DICT_TRISTATE = 5,  /* int: -1 default, 0 false, 1 true */
} DictionaryType;

/* Flags or'ed into the type of Dictionary_Set. */
#define DICT_CLEAR_FIRST 0x1000            /* written before the rest; the set marks nothing */
#define DICT_CLEAR_WHEN_ENCRYPTED 0x2000   /* stays readable in an encrypted file */

/* The level the preference layers load at (stored as 18 & 0xf). */
#define DICT_LEVEL_MASK 0xf

/* A default pointer that means "no default": reading an absent entry with
 * it is a programming error. */
extern const char DICT_NO_DEFAULT[];

/*
 * A boolean text: true for an empty text and the true words ("true", "t",
 * "yes", "y", "on", any case, and "1"); false for the false words and for
 * anything else, which also sets *error when it is given.
 */
bool DictStringToBool(const char *text, bool *error);

Dictionary *Dictionary_Create(void);
/* Releases entries, lines and keys; NULL does nothing. */
void Dictionary_Free(Dictionary *dict);

/*
 * The typed value of `name`, owned by the dictionary.  `defaultValue`
 * points at a value of the type (for DICT_ANY / DICT_STRING at a char *,
 * which may be NULL); an absent entry is created from it at level 1.  A raw
 * entry is converted on its first typed read; a bad text is posted to the
 * user and leaves what could be read.
 */
void *Dictionary_Get(Dictionary *dict, const void *defaultValue, int type, const char *name);
/*
 * Creates or changes an entry; `value` points at a value of the type, as
 * above.  The entry becomes level 0 and, unless DICT_CLEAR_FIRST is given,
 * is marked modified even when the value did not change.  A name that
 * cannot stand in a file line (empty, or holding NUL, tab, space, '#', '=',
 * CR or LF) is refused: false with a pending message.
 */
bool Dictionary_Set(Dictionary *dict, const void *value, int typeAndFlags, const char *name);
bool Dictionary_IsDefined(Dictionary *dict, const char *name);
/* No entry, or only one created by a read with a default. */
bool Dictionary_IsDefault(Dictionary *dict, const char *name);
/* Removes the entry of that name (any case) and its line. */
void Dictionary_Unset(Dictionary *dict, const char *name);
/* Removes all entries and lines; keeps the keys. */
void Dictionary_Clear(Dictionary *dict);
/* Copies every entry of `source` into `target` (see the .cpp). */
void Dictionary_Merge(Dictionary *target, Dictionary *source);

typedef void (*DictionaryIterateFn)(const char *name, const char *value, int index, void *data);
/* Calls `fn` for every entry in order, skipping default entries unless
 * asked; returns the number of calls.  `value` lives during the call. */
int Dictionary_Iterate(Dictionary *dict, DictionaryIterateFn fn, void *data,
                       bool includeDefaults);
void Dictionary_SetAllWithPrefix(Dictionary *dict, const char *prefix, int type,
                                 const void *value);
bool Dictionary_IsModified(Dictionary *dict);
/* Logs every entry that is not a default; names that look like keys or
 * passwords are logged without their value. */
void Dictionary_Dump(Dictionary *dict);
/* "name=value": overwrite (level 0, modified), or add (level 2, refused
 * when the name exists). */
bool Dictionary_SetFromString(Dictionary *dict, const char *text);
bool Dictionary_AddFromString(Dictionary *dict, const char *text);
/* The string "<prefix>.<suffix>" as a file name beside `path`, or NULL. */
char *Dictionary_DeriveFileName(Dictionary *dict, const char *path, const char *prefix,
                                const char *suffix);

/* Accessors with a formatted name (at most 1023 bytes). */
const char *Dict_GetAny(Dictionary *dict, const char *defaultValue, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));
bool Dict_SetAny(Dictionary *dict, const char *value, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));
/* An allocated copy, or NULL when the value is NULL. */
char *Dict_GetString(Dictionary *dict, const char *defaultValue, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));
bool Dict_SetString(Dictionary *dict, const char *value, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));
bool Dict_GetBool(Dictionary *dict, bool defaultValue, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));
bool Dict_SetBool(Dictionary *dict, bool value, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));
int32_t Dict_GetLong(Dictionary *dict, int32_t defaultValue, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));
bool Dict_SetLong(Dictionary *dict, int32_t value, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));
double Dict_GetDouble(Dictionary *dict, double defaultValue, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));
bool Dict_SetDouble(Dictionary *dict, double value, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));

/* Files. */

/* Clears the dictionary and loads the file ("-" is standard input; NULL
 * loads nothing).  False, with the reason pending, on a missing, unreadable
 * or malformed file or a name defined twice (the other lines stay). */
bool Dictionary_Load(Dictionary *dict, const char *path, int level);
bool Dictionary_LoadAppend(Dictionary *dict, const char *path, int level);
/* Lines of a NUL-terminated text; every line that is not an assignment, and
 * every duplicate name, makes the result false (the rest still loads). */
bool Dictionary_LoadFromBuffer(Dictionary *dict, const char *text, int level, bool append);
/* Replaces the file (through a symbolic link, the file it names) with the
 * dictionary's text, keeping the file's mode.  Does not clear the marks. */
bool Dictionary_Write(Dictionary *dict, const char *path);
/* Makes the NULL-terminated `lines` the first lines unless they already are. */
void Dictionary_PrependLines(const char *const *lines, Dictionary *dict);
/* The same, under the name the host services use. */
void Dictionary_CompareNameOrder(const char *const *lines, Dictionary *dict);
/* A first "#!" line naming a missing executable: ask whether to drop it.
 * True when the dictionary changed. */
bool Dictionary_CheckExecLine(Dictionary *dict, const char *fileName);
bool Dictionary_AddExecLine(Dictionary *dict, const char *path);
void Dictionary_SetNotPatchable(Dictionary *dict, bool notPatchable);
/* Every entry as: name, NUL, then 0, the value text and NUL, or 1 when the
 * entry has no text.  *buffer is allocated (NULL with size 0 when empty). */
void Dictionary_Marshall(Dictionary *dict, char **buffer, size_t *size);
/* The same without the default entries that were never changed. */
void Dictionary_MarshallNonDefault(Dictionary *dict, char **buffer, size_t *size);

/* Encryption. */

bool Dictionary_IsEncrypted(Dictionary *dict);
/* True when unlocked or there is nothing to unlock; false without a key
 * ring or key context, or when neither opens the key safe or the data. */
bool Dictionary_Unlock(Dictionary *dict, struct KeySafeUserRing *keyRing,
                       struct KeyLocatorState *keyContext, int level);
bool Dictionary_LoadAndUnlock(Dictionary *dict, const char *path,
                              struct KeySafeUserRing *keyRing,
                              struct KeyLocatorState *keyContext, int level);
/* Drops the keys; without a ring the dictionary is written in clear text
 * from now on, with one it gets a new data key sealed for that ring. */
bool Dictionary_Rekey(Dictionary *dict, struct KeySafeUserRing *keyRing);
/* The unlocked key safe, or NULL. */
struct KeySafe *Dictionary_GetKeySafe(Dictionary *dict);
