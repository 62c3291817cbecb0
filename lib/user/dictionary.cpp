/*
 * dictionary.cpp --
 *
 *    Dictionary entries: typed access, defaults, changes, merging and the
 *    encryption entry points.  Loading and writing files live in
 *    dictionaryFile.cpp.
 */

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <ctype.h>
#include <string>

#include "base64.h"
#include "crypto.h"
#include "cryptoKey.h"
#include "dictionaryInt.h"
#include "dictll.h"
#include "keySafe.h"
#include "msg.h"
#include "panic.h"
#include "str.h"
#include "util.h"

// Keeps configuration variables in memory as entries, found through a hash index on the name and
// also chained in the order they were added. Loaded text stays raw (DICT_ANY) until the first
// typed read or set converts it in place; later typed calls must ask for that same type. Level 1
// stands for a default, and setting a value moves the entry to level 0. Entries and file lines
// point at each other, so both links must change together. The Dict_ accessors format a name and
// go through Dictionary_Get or Dictionary_Set, while Dictionary_Unlock replaces sealed text with
// its decrypted lines.
const char DICT_NO_DEFAULT[] = "<no default>";

namespace {

const uint32_t kIndexBuckets = 512;
const int kBugTypeMismatch = 1000;
const int kBugNoDefault = 1001;
// Size of the name buffer in the Dict_ accessors, terminator included. A name that VFormatName
// reports as not fitting is never looked up in a cut form.
const size_t kNameMax = 1024;

// Only raw and string entries own heap memory, so the type must still describe the stored value
// when this runs. Change e->type after the call, not before it.
void
FreeValue(DictEntry *e)
{
   if (e->type == DICT_ANY || e->type == DICT_STRING) {
      free(e->value.s);
      e->value.s = NULL;
   }
}

// Nothing is unlinked here. The caller deals with the index, the list and any line that still
// points at the entry.
void
FreeEntry(DictEntry *e)
{
   FreeValue(e);
   free(e->name);
   free(e);
}

// The word list must end with NULL, which is the only stop for the loop. Case is ignored.
bool
IsWord(const char *text, const char *const *words)
{
   for (; *words != NULL; words++) {
      if (strcasecmp(text, *words) == 0) {
         return true;
      }
   }
   return false;
}

const char *const kDefaultWords[] = {"default", "dontcare", "auto", NULL};

/* A boolean word: 1 true, 0 false, -1 none. */
int
ParseBool(const char *text)
{
   // DictStringToBool sets the flag on an unknown word but does not reset it otherwise, so it has
   // to start as false. Empty text counts as true there and so gives 1 here.
   bool error = false;
   bool value = DictStringToBool(text, &error);
   return error ? -1 : value;
}

// Base 0 lets the text choose its radix: "16", "0x10" and "020" all give 16. Trailing characters
// are posted as an error, but the number before them is still returned, so "12abc" yields 12.
int32_t
ParseLong(const char *text, const char *name)
{
   char *end;
   errno = 0;
   long long v = strtoll(text, &end, 0);
   bool noDigits = end == text;
   // Without digits there is nothing to read a second time, so such text goes straight to the
   // syntax message further down and gives 0.
   if (!noDigits && (errno == ERANGE || v < INT32_MIN || v > INT32_MAX)) {
      // Out of range as signed: hexadecimal masks and the like are written
      // as unsigned numbers.
      const char *p = text;
      // The blanks are skipped only to see whether a minus sign comes first; the parse below
      // starts from text again.
      while (*p == ' ' || *p == '\t') {
         p++;
      }
      errno = 0;
      // strtoull accepts a minus sign and wraps the result round, so a negative number that is too
      // small must not reach it. ULLONG_MAX merely fills u in that case, as the test on the sign
      // already leads to the error.
      unsigned long long u = *p == '-' ? ULLONG_MAX : strtoull(text, &end, 0);
      if (*p == '-' || errno == ERANGE || u > UINT32_MAX) {
         Msg_Post(MSG_ERROR,
                  "@&!*@*@(msg.dictionary.integerTooBig)Value `%s' for variable `%s' is too "
                  "large.\n", text, name);
         return v < 0 ? INT32_MIN : (int32_t)UINT32_MAX;
      }
      // Keeps the 32 bits and reads them as signed: 0xFFFFFFFF is 4294967295 as unsigned, passes
      // the check above and becomes -1, while 0x80000000 becomes INT32_MIN.
      v = (long long)(int32_t)(uint32_t)u;
   }
   if (noDigits || *end != '\0') {
      Msg_Post(MSG_ERROR,
               "@&!*@*@(msg.dictionary.notInteger)Value `%s' for variable `%s' is not a valid "
               "integer value.\n", text, name);
   }
   return (int32_t)v;
}

// Works like ParseLong on bad text: the message is posted and the readable start is returned, so
// "1.5x" gives 1.5 and text without a number gives 0.
double
ParseDouble(const char *text, const char *name)
{
   char *end;
   double v = strtod(text, &end);
   if (end == text || *end != '\0') {
      Msg_Post(MSG_ERROR,
               "@&!*@*@(msg.dictionary.notFloat)Value `%s' for variable `%s' is not a valid "
               "floating-point value.\n", text, name);
   }
   return v;
}

/* Converts raw text (NULL reads as "") into `type`; a bad text is posted and
 * gives what could be read.  A string result is a copy. */
DictValue
ConvertText(const char *raw, int type, const char *name)
{
   // The empty text means different things by type. A NULL value reads as true for a boolean or
   // tristate, because DictStringToBool takes empty for true, but as a number it is posted as
   // invalid and gives 0.
   const char *text = raw != NULL ? raw : "";
   DictValue v = {};
   switch (type) {
   case DICT_ANY:
   case DICT_STRING:
      // NULL stays NULL for strings instead of turning into "", so that DictionaryValueText and
      // the marshalling code can still tell the two apart.
      v.s = raw != NULL ? UTIL_STRDUP(raw) : NULL;
      break;
   case DICT_BOOL: {
      int b = ParseBool(text);
      if (b < 0) {
         Msg_Post(MSG_ERROR,
                  "@&!*@*@(msg.dictionary.notBoolean)Value `%s' for variable `%s' is not a "
                  "valid boolean value.\n", text, name);
      }
      v.b = b == 1;
      break;
   }
   case DICT_LONG:
      v.l = ParseLong(text, name);
      break;
   case DICT_DOUBLE:
      v.d = ParseDouble(text, name);
      break;
   case DICT_TRISTATE: {
      int b = ParseBool(text);
      // ParseBool uses -1 for an unknown word, while a tristate stores -1 for its default state.
      // The marker -2 keeps the two apart: "auto" goes from -1 to -2 and ends as -1, whereas
      // "maybe" stays -1, is posted and ends as 0.
      if (b < 0 && IsWord(text, kDefaultWords)) {
         b = -2;
      }
      if (b == -1) {
         Msg_Post(MSG_ERROR,
                  "@&!*@*@(msg.dictionary.notTristate)Value `%s' for variable `%s' is not a "
                  "valid tristate value.\n", text, name);
         b = 0;
      }
      v.t = b == -2 ? -1 : b;
      break;
   }
   default:
      NOT_REACHED();
   }
   return v;
}

/* Gives an untyped entry its type, converting its raw text. */
void
TypeEntry(DictEntry *e, int type)
{
   ASSERT(e->type == DICT_ANY && type != DICT_ANY);
   // The conversion reads the raw text, so it has to come before the free. Afterwards the original
   // spelling survives only in the entry's file line, if it has one: "0x10" typed as DICT_LONG is
   // just 16.
   DictValue v = ConvertText(e->value.s, type, e->name);
   free(e->value.s);
   e->value = v;
   e->type = type;
}

// For the two text types p is the address of a char pointer, not the characters themselves; for
// the others it is the address of the value. Strings are duplicated, so the result belongs to
// whoever stores it.
DictValue
ValueFromPointer(const void *p, int type)
{
   DictValue v = {};
   switch (type) {
   case DICT_ANY:
   case DICT_STRING: {
      const char *s = *static_cast<const char *const *>(p);
      v.s = s != NULL ? UTIL_STRDUP(s) : NULL;
      break;
   }
   case DICT_BOOL:
      v.b = *static_cast<const bool *>(p);
      break;
   case DICT_LONG:
      v.l = *static_cast<const int32_t *>(p);
      break;
   case DICT_DOUBLE:
      v.d = *static_cast<const double *>(p);
      break;
   case DICT_TRISTATE:
      v.t = *static_cast<const int *>(p);
      break;
   default:
      NOT_REACHED();
   }
   return v;
}

// Gives the address of the member that matches the entry's type, in the same form ValueFromPointer
// reads. Dictionary_Merge relies on this to copy a value from one dictionary to the other.
void *
ValuePointer(DictEntry *e)
{
   switch (e->type) {
   case DICT_ANY:
   case DICT_STRING:
      return &e->value.s;
   case DICT_BOOL:
      return &e->value.b;
   case DICT_LONG:
      return &e->value.l;
   case DICT_DOUBLE:
      return &e->value.d;
   case DICT_TRISTATE:
      return &e->value.t;
   default:
      NOT_REACHED();
   }
}

/* Stores `v` (taken) into the entry of the same type. */
void
StoreValue(DictEntry *e, DictValue v)
{
   // The old string is released first, so v must hold its own copy and never the pointer the entry
   // already has.
   FreeValue(e);
   e->value = v;
}

void
RefuseName(const char *name)
{
   Log("DICT refusing a variable name that cannot stand in a file line\n");
   Msg_Append("@&!*@*@(msg.dictionary.badName)Invalid variable name `%s'.\n",
              name != NULL ? name : "");
}

/* The name hides a secret: a key, a key safe, a password or the like. */
bool
IsSecretName(const char *name)
{
   // Works on a lower-case copy, which makes the tests below ignore case. The unsigned char cast
   // is needed because tolower is undefined for negative values other than EOF.
   std::string lower(name);
   for (char &c : lower) {
      c = (char)tolower((unsigned char)c);
   }
   static const char *const kSecretWords[] = {"password", "passwd", "passphrase", "secret",
                                              "credential", NULL};
   // These words count anywhere in the name, so "proxy.passwordFile" is secret although its last
   // part is not a password itself.
   for (const char *const *w = kSecretWords; *w != NULL; w++) {
      if (lower.find(*w) != std::string::npos) {
         return true;
      }
   }
   // The key tests look only at the part after the last dot. "encryption.keySafe" gives "keysafe"
   // and matches, "disk.apiKey" matches through its ending, and "keyboard.type" gives "type" and
   // does not.
   size_t dot = lower.rfind('.');
   std::string last = dot == std::string::npos ? lower : lower.substr(dot + 1);
   return last.compare(0, 7, "keysafe") == 0 ||
          (last.size() >= 3 && last.compare(last.size() - 3, 3, "key") == 0);
}

// The buffer must hold kNameMax bytes. A negative count from the formatter is taken as a name that
// is too long.
bool
VFormatName(char *buf, const char *fmt, va_list args)
{
   return Str_Vsnprintf(buf, kNameMax, fmt, args) >= 0;
}

} // namespace

/*
 *----------------------------------------------------------------------
 * Internal helpers shared with the file half.
 *----------------------------------------------------------------------
 */

DictEntry *
DictionaryFind(Dictionary *dict, const char *name)
{
   void *value = NULL;
   return Hash_Lookup(dict->index, name, &value) ? static_cast<DictEntry *>(value) : NULL;
}

// Appends at the end of the list, so entries keep the order in which they came. The entry starts
// unmodified and without a line; callers that know its type overwrite type and value straight
// after, which leaks nothing as long as they passed NULL as text.
DictEntry *
DictionaryAddRaw(Dictionary *dict, const char *name, const char *text, int level)
{
   DictEntry *e = static_cast<DictEntry *>(Util_SafeCalloc(1, sizeof *e));
   e->name = UTIL_STRDUP(name);
   e->type = DICT_ANY;
   e->value.s = text != NULL ? UTIL_STRDUP(text) : NULL;
   e->level = level & DICT_LEVEL_MASK;
   e->prev = dict->last;
   if (dict->last != NULL) {
      dict->last->next = e;
   } else {
      dict->first = e;
   }
   dict->last = e;
   // The name must be new to the dictionary. Callers look it up first, because a failed insert
   // stops the program here.
   VERIFY(Hash_Insert(dict->index, e->name, e));
   return e;
}

void
DictionaryRemoveEntry(Dictionary *dict, DictEntry *e)
{
   // The index is told first, while the entry's name still exists to look it up by.
   Hash_Delete(dict->index, e->name);
   if (e->prev != NULL) {
      e->prev->next = e->next;
   } else {
      dict->first = e->next;
   }
   if (e->next != NULL) {
      e->next->prev = e->prev;
   } else {
      dict->last = e->prev;
   }
   // An entry loaded from a file takes its line with it; otherwise Dictionary_Write would put the
   // old text back. Lines are linked one way only, hence the walk from the start to find the link
   // to change.
   if (e->line != NULL) {
      DictionaryLine **link = &dict->lines;
      while (*link != NULL && *link != e->line) {
         link = &(*link)->next;
      }
      if (*link != NULL) {
         DictionaryLine *line = *link;
         *link = line->next;
         free(line->text);
         free(line);
      }
   }
   FreeEntry(e);
}

void
DictionaryFreeLines(Dictionary *dict)
{
   DictionaryLine *line = dict->lines;
   while (line != NULL) {
      DictionaryLine *next = line->next;
      // Entries outlive their lines here, so the back pointer is cleared before the line is freed.
      if (line->entry != NULL) {
         line->entry->line = NULL;
      }
      free(line->text);
      free(line);
      line = next;
   }
   dict->lines = NULL;
}

// Takes ownership of text, which must come from malloc since it is later freed. A NULL entry marks
// a line that only has to be kept, such as a comment. Each call walks the whole list to reach its
// end.
DictionaryLine *
DictionaryAppendLine(Dictionary *dict, char *text, DictEntry *entry)
{
   DictionaryLine *line = static_cast<DictionaryLine *>(Util_SafeCalloc(1, sizeof *line));
   line->text = text;
   line->entry = entry;
   DictionaryLine **link = &dict->lines;
   while (*link != NULL) {
      link = &(*link)->next;
   }
   *link = line;
   if (entry != NULL) {
      entry->line = line;
   }
   return line;
}

// Gives the spelling used in files: upper-case words, and "" for a NULL string. The result may be
// a constant, the entry's own string or buf, so it lasts only until the entry changes or buf is
// used again. buf must hold 1000 bytes.
const char *
DictionaryWrittenValue(const DictEntry *e, char *buf)
{
   switch (e->type) {
   case DICT_ANY:
   case DICT_STRING:
      return e->value.s != NULL ? e->value.s : "";
   case DICT_BOOL:
      return e->value.b ? "TRUE" : "FALSE";
   case DICT_LONG:
      Str_Snprintf(buf, 1000, "%i", e->value.l);
      return buf;
   case DICT_DOUBLE:
      // %g keeps six significant digits, so 1234567 is written as 1.23457e+06.
      Str_Snprintf(buf, 1000, "%g", e->value.d);
      return buf;
   case DICT_TRISTATE:
      return e->value.t == -1 ? "DEFAULT" : e->value.t == 1 ? "TRUE" : "FALSE";
   default:
      Panic("Dictionary internal error - unknown parameter type\n");
   }
}

// Differs from DictionaryWrittenValue in using lower-case words and in returning NULL for a string
// without a value, which callers must expect. buf needs the same 1000 bytes.
const char *
DictionaryValueText(const DictEntry *e, char *buf)
{
   switch (e->type) {
   case DICT_ANY:
   case DICT_STRING:
      return e->value.s;
   case DICT_BOOL:
      return e->value.b ? "true" : "false";
   case DICT_LONG:
      Str_Snprintf(buf, 1000, "%d", e->value.l);
      return buf;
   case DICT_DOUBLE:
      Str_Snprintf(buf, 1000, "%g", e->value.d);
      return buf;
   case DICT_TRISTATE:
      switch (e->value.t) {
      case 0:
         return "false";
      case 1:
         return "true";
      case -1:
         return "default";
      default:
         NOT_REACHED();
      }
   default:
      NOT_REACHED();
   }
}

/*
 *----------------------------------------------------------------------
 * Public interface.
 *----------------------------------------------------------------------
 */

Dictionary *
Dictionary_Create(void)
{
   // Zeroed memory already means empty lists, no keys and nothing modified; only the index needs
   // creating.
   Dictionary *dict = static_cast<Dictionary *>(Util_SafeCalloc(1, sizeof *dict));
   dict->index = Hash_AllocString(kIndexBuckets, NULL);
   return dict;
}

void
Dictionary_Clear(Dictionary *dict)
{
   // The lines go first because freeing them writes into the entries they belong to. The index is
   // emptied next, before the entries it refers to are freed.
   DictionaryFreeLines(dict);
   Hash_Clear(dict->index);
   DictEntry *e = dict->first;
   while (e != NULL) {
      DictEntry *next = e->next;
      FreeEntry(e);
      e = next;
   }
   dict->first = NULL;
   dict->last = NULL;
}

void
Dictionary_Free(Dictionary *dict)
{
   if (dict == NULL) {
      return;
   }
   Dictionary_Clear(dict);
   Hash_Free(dict->index);
   // Dictionary_Clear leaves the keys alone, so they are dropped separately.
   DictionaryDropKeys(dict);
   free(dict);
}

// Returns the address of the value inside the entry, in the layout of the requested type. Later
// sets change what it shows, and removing the entry ends its life. An unknown name is added with
// the default, so a read can grow the dictionary.
void *
Dictionary_Get(Dictionary *dict, const void *defaultValue, int type, const char *name)
{
   ASSERT(dict != NULL && name != NULL);
   if (type < DICT_ANY || type > DICT_TRISTATE) {
      NOT_REACHED();
   }
   DictEntry *e = DictionaryFind(dict, name);
   if (e != NULL) {
      // The first typed read decides the type of a loaded value. From then on a read as another
      // type, DICT_ANY included, trips the assertion below.
      if (e->type == DICT_ANY && type != DICT_ANY) {
         TypeEntry(e, type);
      }
      ASSERT_BUG(kBugTypeMismatch, e->type == type);
      return ValuePointer(e);
   }
   // defaultValue is the address of the default, so a NULL string default is still allowed: the
   // Dict_ accessors pass the address of a NULL pointer.
   ASSERT_BUG(kBugNoDefault, defaultValue != DICT_NO_DEFAULT && defaultValue != NULL);
   // Level 1 records that nobody set this value. The first default sticks: asking for "x" with 5
   // and later with 7 gives 5 both times.
   e = DictionaryAddRaw(dict, name, NULL, 1);
   e->type = type;
   e->value = ValueFromPointer(defaultValue, type);
   return ValuePointer(e);
}

// Creates the entry or replaces its value, and brings it to level 0 either way. The value is
// passed by address, as for Dictionary_Get. False means that a new name was refused; names already
// present are not checked again.
bool
Dictionary_Set(Dictionary *dict, const void *value, int typeAndFlags, const char *name)
{
   ASSERT(dict != NULL && value != NULL);
   // The two flags travel in the same integer as the type and must be removed before the range
   // check.
   int type = typeAndFlags & ~(DICT_CLEAR_FIRST | DICT_CLEAR_WHEN_ENCRYPTED);
   if (type < DICT_ANY || type > DICT_TRISTATE) {
      NOT_REACHED();
   }
   DictEntry *e = name != NULL ? DictionaryFind(dict, name) : NULL;
   if (e == NULL) {
      // A name holding a line end or a blank would write lines of its own.
      if (!DictLL_IsValidName(name)) {
         RefuseName(name);
         return false;
      }
      e = DictionaryAddRaw(dict, name, NULL, 0);
      e->type = type;
      e->value = ValueFromPointer(value, type);
   } else {
      DictValue v;
      if (type != DICT_ANY && e->type == DICT_ANY) {
         TypeEntry(e, type);
      }
      // Text set on a typed entry is converted and the entry keeps its type: "0x10" stored into a
      // DICT_LONG entry becomes 16. Two different definite types trip the assertion instead.
      if (type == DICT_ANY && e->type != DICT_ANY) {
         v = ConvertText(*static_cast<const char *const *>(value), e->type, e->name);
      } else {
         ASSERT_BUG(kBugTypeMismatch, e->type == type);
         v = ValueFromPointer(value, type);
      }
      StoreValue(e, v);
      e->level = 0;
   }
   // The flags are only ever switched on here, so a later set without them does not withdraw them.
   if (typeAndFlags & DICT_CLEAR_WHEN_ENCRYPTED) {
      e->clearWhenEncrypted = true;
   }
   // With DICT_CLEAR_FIRST the entry is not marked as modified, so this set by itself does not
   // make Dictionary_IsModified true.
   if (typeAndFlags & DICT_CLEAR_FIRST) {
      e->clearFirst = true;
   } else {
      e->modified = true;
   }
   return true;
}

bool
Dictionary_IsDefined(Dictionary *dict, const char *name)
{
   return DictionaryFind(dict, name) != NULL;
}

// A name that is absent counts as default too. Dictionary_Unlock uses this to find out whether
// there is a key safe at all.
bool
Dictionary_IsDefault(Dictionary *dict, const char *name)
{
   DictEntry *e = DictionaryFind(dict, name);
   return e == NULL || e->level == 1;
}

void
Dictionary_Unset(Dictionary *dict, const char *name)
{
   ASSERT(dict != NULL && name != NULL);
   DictEntry *e;
   // Removal also takes the file line away, so the next write no longer contains the variable. An
   // unknown name is no error.
   while ((e = DictionaryFind(dict, name)) != NULL) {
      DictionaryRemoveEntry(dict, e);
   }
}

// Copies the values of source over those of target; entries found only in target stay as they are.
// Source is not purely read, since its raw entries may be given a type on the way.
void
Dictionary_Merge(Dictionary *target, Dictionary *source)
{
   for (DictEntry *s = source->first; s != NULL; s = s->next) {
      DictEntry *t = DictionaryFind(target, s->name);
      if (t == NULL) {
         // The new entry gets level 0 and no line, whatever level it had in source.
         t = DictionaryAddRaw(target, s->name, NULL, 0);
         t->type = s->type;
         t->value = ValueFromPointer(ValuePointer(s), s->type);
         continue;
      }
      // When just one side has a type, the raw side is converted to it, so that "5" and a
      // DICT_LONG 7 can be compared as numbers of one type. The check below then fails only for
      // two different definite types.
      if (t->type == DICT_ANY && s->type != DICT_ANY) {
         TypeEntry(t, s->type);
      } else if (s->type == DICT_ANY && t->type != DICT_ANY) {
         TypeEntry(s, t->type);
      }
      if (t->type != s->type) {
         Warning("type mismatch updating %s -- not changing\n", s->name);
         continue;
      }
      StoreValue(t, ValueFromPointer(ValuePointer(s), s->type));
      t->modified = true;
      t->level = 0;
   }
}

// Calls fn in list order and returns the number of calls. The entry's next pointer is read after
// fn returns, so fn must not remove the entry it was given.
int
Dictionary_Iterate(Dictionary *dict, DictionaryIterateFn fn, void *data, bool includeDefaults)
{
   int count = 0;
   char buf[1000];
   for (DictEntry *e = dict->first; e != NULL; e = e->next) {
      if (e->level == 1 && !includeDefaults) {
         continue;
      }
      // Numbers are formatted into buf, which the next entry overwrites, so fn has to copy a text
      // it wants to keep. The text is NULL for a string without a value, and count is the
      // zero-based position among the entries passed.
      fn(e->name, DictionaryValueText(e, buf), count, data);
      count++;
   }
   return count;
}

// Changes existing entries only; an empty prefix matches all of them. Raw entries take on the
// given type, and entries of another type are left alone without a message.
void
Dictionary_SetAllWithPrefix(Dictionary *dict, const char *prefix, int type, const void *value)
{
   size_t n = strlen(prefix);
   for (DictEntry *e = dict->first; e != NULL; e = e->next) {
      if (strncmp(e->name, prefix, n) != 0) {
         continue;
      }
      if (e->type == DICT_ANY && type != DICT_ANY) {
         TypeEntry(e, type);
      }
      if (e->type != type) {
         continue;
      }
      StoreValue(e, ValueFromPointer(value, type));
      e->modified = true;
      e->level = 0;
   }
}

bool
Dictionary_IsModified(Dictionary *dict)
{
   // Covers changes that belong to no entry, such as the first line emptied by
   // Dictionary_CheckExecLine.
   if (dict->modified) {
      return true;
   }
   for (DictEntry *e = dict->first; e != NULL; e = e->next) {
      if (e->modified) {
         return true;
      }
   }
   return false;
}

void
Dictionary_Dump(Dictionary *dict)
{
   for (DictEntry *e = dict->first; e != NULL; e = e->next) {
      if (e->level == 1) {
         continue;
      }
      // Logs are sent to support and read by others: never copy a secret.
      if (IsSecretName(e->name)) {
         Log("DICT %25s = <not printed>\n", e->name);
         continue;
      }
      switch (e->type) {
      case DICT_ANY:
      case DICT_STRING:
         Log("DICT %25s = %s\n", e->name, e->value.s != NULL ? e->value.s : "");
         break;
      case DICT_BOOL:
         Log("DICT %25s = %s\n", e->name, e->value.b ? "TRUE" : "FALSE");
         break;
      case DICT_LONG:
         Log("DICT %25s = %i\n", e->name, e->value.l);
         break;
      case DICT_TRISTATE:
         Log("DICT %25s = %i\n", e->name, e->value.t);
         break;
      case DICT_DOUBLE:
         Log("DICT %25s = %g\n", e->name, e->value.d);
         break;
      default:
         Log("DICT %25s = <unknown parameter type>\n", e->name);
         break;
      }
   }
}

// Splits at the first '=': "a=b=c" gives "a" and "b=c", and text without one gives an empty value.
// The name is a new string for the caller to free, while value points into text. Blanks are not
// trimmed.
static void
SplitAssignment(const char *text, char **name, const char **value)
{
   const char *eq = strchr(text, '=');
   *name = eq != NULL ? Util_SafeStrndup(text, (size_t)(eq - text)) : UTIL_STRDUP(text);
   *value = eq != NULL ? eq + 1 : "";
}

bool
Dictionary_SetFromString(Dictionary *dict, const char *text)
{
   char *name;
   const char *value;
   SplitAssignment(text, &name, &value);
   DictEntry *e = DictionaryFind(dict, name);
   bool ok = true;
   if (e == NULL) {
      ok = Dictionary_Set(dict, &value, DICT_ANY, name);
   } else {
      // Overwrite as raw text, whatever type the entry had.
      FreeValue(e);
      // The type changes only after FreeValue has run, since that function uses the old type to
      // decide whether there is a string to free. The next typed read converts the new text
      // afresh.
      e->type = DICT_ANY;
      e->value.s = UTIL_STRDUP(value);
      e->level = 0;
      e->modified = true;
   }
   free(name);
   return ok;
}

// Unlike Dictionary_SetFromString, this never replaces a value: a name already present is an
// error, even if it is only a stored default.
bool
Dictionary_AddFromString(Dictionary *dict, const char *text)
{
   char *name;
   const char *value;
   SplitAssignment(text, &name, &value);
   bool ok = false;
   if (DictionaryFind(dict, name) != NULL) {
      Msg_Post(MSG_ERROR,
               "@&!*@*@(msg.dictionary.alreadyDefined.string)Variable `%s' is already "
               "defined.\n", name);
   } else if (!DictLL_IsValidName(name)) {
      RefuseName(name);
   } else {
      // Level 2 is neither a default nor a level 0 value. The entry shows up in
      // Dictionary_Iterate, but Dictionary_Write does not append it as a new line unless a later
      // set brings it to level 0.
      DictionaryAddRaw(dict, name, value, 2);
      ok = true;
   }
   free(name);
   return ok;
}

// Looks up the variable "prefix.suffix" and derives a path from its value. NULL means either that
// the variable is empty or that something failed; only the failures are logged. The caller frees
// the result.
char *
Dictionary_DeriveFileName(Dictionary *dict, const char *path, const char *prefix,
                          const char *suffix)
{
   char *value = Dict_GetString(dict, "", "%s.%s", prefix, suffix);
   if (value == NULL) {
      Warning("Dictionary_DeriveFileName couldn't alloc dict name\n");
      return NULL;
   }
   char *result = NULL;
   if (*value != '\0') {
      result = Util_DeriveFileName(path, value, NULL);
      if (result == NULL) {
         Warning("Dictionary_DeriveFileName couldn't get filename\n");
      }
   }
   free(value);
   return result;
}

/*
 *----------------------------------------------------------------------
 * Accessors with a formatted name.
 *----------------------------------------------------------------------
 */

#define DICT_FORMAT_NAME(buf, fmt, onFailure)                                 \
   char buf[kNameMax];                                                        \
   do {                                                                       \
      va_list args_;                                                          \
      va_start(args_, fmt);                                                   \
      bool ok_ = VFormatName(buf, fmt, args_);                                \
      va_end(args_);                                                          \
      if (!ok_) {                                                             \
         Warning("DICT variable name too long: %.64s...\n", buf);             \
         onFailure;                                                           \
      }                                                                       \
   } while (0)

// The returned string belongs to the entry: do not free it, and copy it if it must survive a later
// set. The name is formatted in each accessor by the macro, because va_start works only inside the
// variadic function itself.
const char *
Dict_GetAny(Dictionary *dict, const char *defaultValue, const char *fmt, ...)
{
   DICT_FORMAT_NAME(name, fmt, return defaultValue);
   return *static_cast<char **>(Dictionary_Get(dict, &defaultValue, DICT_ANY, name));
}

bool
Dict_SetAny(Dictionary *dict, const char *value, const char *fmt, ...)
{
   DICT_FORMAT_NAME(name, fmt, return false);
   return Dictionary_Set(dict, &value, DICT_ANY, name);
}

// Returns a copy for the caller to free, unlike Dict_GetAny. A name that is too long gives a copy
// of the default, so ownership is the same on both paths.
char *
Dict_GetString(Dictionary *dict, const char *defaultValue, const char *fmt, ...)
{
   DICT_FORMAT_NAME(name, fmt, return UTIL_STRDUP(defaultValue));
   char *v = *static_cast<char **>(Dictionary_Get(dict, &defaultValue, DICT_STRING, name));
   return v != NULL ? UTIL_STRDUP(v) : NULL;
}

bool
Dict_SetString(Dictionary *dict, const char *value, const char *fmt, ...)
{
   DICT_FORMAT_NAME(name, fmt, return false);
   return Dictionary_Set(dict, &value, DICT_STRING, name);
}

bool
Dict_GetBool(Dictionary *dict, bool defaultValue, const char *fmt, ...)
{
   DICT_FORMAT_NAME(name, fmt, return defaultValue);
   return *static_cast<bool *>(Dictionary_Get(dict, &defaultValue, DICT_BOOL, name));
}

bool
Dict_SetBool(Dictionary *dict, bool value, const char *fmt, ...)
{
   DICT_FORMAT_NAME(name, fmt, return false);
   return Dictionary_Set(dict, &value, DICT_BOOL, name);
}

int32_t
Dict_GetLong(Dictionary *dict, int32_t defaultValue, const char *fmt, ...)
{
   DICT_FORMAT_NAME(name, fmt, return defaultValue);
   return *static_cast<int32_t *>(Dictionary_Get(dict, &defaultValue, DICT_LONG, name));
}

bool
Dict_SetLong(Dictionary *dict, int32_t value, const char *fmt, ...)
{
   DICT_FORMAT_NAME(name, fmt, return false);
   return Dictionary_Set(dict, &value, DICT_LONG, name);
}

double
Dict_GetDouble(Dictionary *dict, double defaultValue, const char *fmt, ...)
{
   DICT_FORMAT_NAME(name, fmt, return defaultValue);
   return *static_cast<double *>(Dictionary_Get(dict, &defaultValue, DICT_DOUBLE, name));
}

bool
Dict_SetDouble(Dictionary *dict, double value, const char *fmt, ...)
{
   DICT_FORMAT_NAME(name, fmt, return false);
   return Dictionary_Set(dict, &value, DICT_DOUBLE, name);
}

/*
 *----------------------------------------------------------------------
 * Encryption.  The data key encrypts the protected lines; the key safe
 * keeps that key for the users of the key ring it was sealed with.  Both
 * are held only while the dictionary is unlocked.
 *----------------------------------------------------------------------
 */

static const char kKeySafeName[] = "encryption.keySafe";
static const char kDataName[] = "encryption.data";

// Sealing and opening both use this hash, so they have to agree; with another one, data already
// written would no longer pass the check when it is decrypted.
static const CryptoKeyedHash *
DataMAC(void)
{
   const CryptoKeyedHash *hmac = NULL;
   VERIFY(CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac) == CRYPTO_ERROR_SUCCESS);
   return hmac;
}

// Both pointers are reset because a non-NULL keySafe is what marks the dictionary as unlocked.
void
DictionaryDropKeys(Dictionary *dict)
{
   KeySafe_Destroy(dict->keySafe);
   CryptoKey_Free(dict->dataKey);
   dict->keySafe = NULL;
   dict->dataKey = NULL;
}

/* Drops every line but the leading comments and every entry that is not to
 * stay readable in the file, before the decrypted lines come in. */
static void
KeepClearPart(Dictionary *dict)
{
   // Stops at the first line that is not a comment, so only the unbroken run of '#' lines at the
   // top survives. Later comments come back from the decrypted text.
   DictionaryLine **link = &dict->lines;
   while (*link != NULL && (*link)->entry == NULL && (*link)->text[0] == '#') {
      link = &(*link)->next;
   }
   while (*link != NULL) {
      DictionaryLine *line = *link;
      // Lines with an entry are left for the second loop, where DictionaryRemoveEntry frees line
      // and entry together.
      if (line->entry != NULL) {
         link = &line->next;
         continue;
      }
      *link = line->next;
      free(line->text);
      free(line);
   }
   DictEntry *e = dict->first;
   while (e != NULL) {
      DictEntry *next = e->next;
      // The key safe and data entries normally go here as well. That is why Dictionary_IsDefault
      // is true for the key safe name once the dictionary is unlocked, which Dictionary_Rekey
      // depends on.
      if (!e->clearFirst && !e->clearWhenEncrypted) {
         DictionaryRemoveEntry(dict, e);
      }
      e = next;
   }
}

// True in both states: unlocked, where the key safe is held in memory, and still locked, where the
// two loaded variables are present.
bool
Dictionary_IsEncrypted(Dictionary *dict)
{
   return dict->keySafe != NULL ||
          (Dictionary_IsDefined(dict, kDataName) && Dictionary_IsDefined(dict, kKeySafeName));
}

// Turns a loaded but sealed dictionary into a readable one; the decrypted entries get the given
// level. Calling it on an unlocked or unencrypted dictionary succeeds without doing anything.
bool
Dictionary_Unlock(Dictionary *dict, struct KeySafeUserRing *keyRing,
                  struct KeyLocatorState *keyContext, int level)
{
   ASSERT(dict != NULL);
   if (dict->keySafe != NULL || Dictionary_IsDefault(dict, kKeySafeName)) {
      return true;
   }
   if (keyRing == NULL && keyContext == NULL) {
      return false;
   }
   const char *safeText = Dict_GetAny(dict, "", "%s", kKeySafeName);
   safeText = safeText != NULL ? safeText : "";
   KeySafeError kerr = KeySafe_ImportAndUnlock(keyContext, safeText, strlen(safeText), keyRing,
                                               &dict->keySafe, &dict->dataKey);
   if (kerr != KEYSAFE_ERROR_SUCCESS) {
      DictionaryDropKeys(dict);
      return false;
   }
   // A key safe without data has nothing to decrypt. The keys stay, so the next Dictionary_Write
   // encrypts.
   if (Dictionary_IsDefault(dict, kDataName)) {
      Dictionary_Unset(dict, kKeySafeName);
      return true;
   }
   const char *encoded = Dict_GetAny(dict, "", "%s", kDataName);
   uint8_t *sealed = NULL;
   size_t sealedLength = 0;
   if (!Base64_EasyDecode(encoded != NULL ? encoded : "", &sealed, &sealedLength)) {
      Warning("Dictionary_Unlock: base-64 decoding failed");
      DictionaryDropKeys(dict);
      return false;
   }
   uint8_t *plain = NULL;
   size_t plainLength = 0;
   // A decode that gave no buffer is treated as a failed decryption, so the key is never used on a
   // NULL pointer.
   CryptoError cerr = sealed == NULL ? CRYPTO_ERROR_OPERATION_FAILED
                                     : CryptoKey_DecryptWithMAC(dict->dataKey, DataMAC(),
                                                                sealed, sealedLength, &plain,
                                                                &plainLength);
   free(sealed);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      Warning("Dictionary_Unlock: CryptoKey_DecryptWithMAC failed: %s.\n",
              CryptoError_ToString(cerr));
      free(plain);
      DictionaryDropKeys(dict);
      return false;
   }
   // The old contents go only after decryption has succeeded, so a failed attempt leaves the
   // sealed entries in place for another try. Both encoded and safeText point into entries that
   // may be freed here.
   KeepClearPart(dict);
   DictionaryAddLines(dict, reinterpret_cast<const char *>(plain), plainLength, level);
   // The plain text is wiped before its memory is released; DictionaryAddLines has made the
   // entries by then.
   Crypto_ZeroFree(plain, plainLength);
   return true;
}

bool
Dictionary_LoadAndUnlock(Dictionary *dict, const char *path, struct KeySafeUserRing *keyRing,
                         struct KeyLocatorState *keyContext, int level)
{
   ASSERT(dict != NULL);
   return Dictionary_Load(dict, path, level) &&
          Dictionary_Unlock(dict, keyRing, keyContext, level);
}

// Gives the dictionary a new data key sealed for keyRing, or makes it unencrypted when keyRing is
// NULL. Only memory changes; the file follows at the next Dictionary_Write.
bool
Dictionary_Rekey(Dictionary *dict, struct KeySafeUserRing *keyRing)
{
   // The key safe variable is still present only if the dictionary was never unlocked. Its sealed
   // contents cannot be carried over to the new key and are discarded.
   if (!Dictionary_IsDefault(dict, kKeySafeName)) {
      Warning("Dictionary_Rekey called on a locked, encrypted dictionary.");
      Dictionary_Unset(dict, kKeySafeName);
      Dictionary_Unset(dict, kDataName);
   }
   DictionaryDropKeys(dict);
   if (keyRing == NULL) {
      return true;
   }
   return KeySafe_Seal(keyRing, &dict->dataKey, &dict->keySafe, NULL, NULL) ==
          KEYSAFE_ERROR_SUCCESS;
}

// Appends two lines to output, the exported key safe and the sealed text in base-64, which are the
// two variables Dictionary_Unlock looks for. The dictionary must be unlocked.
bool
DictionaryEncryptData(Dictionary *dict, const char *text, size_t length, DynBuf *output)
{
   ASSERT(dict->keySafe != NULL && dict->dataKey != NULL && text != NULL && output != NULL);
   uint8_t *sealed = NULL;
   size_t sealedLength = 0;
   CryptoError cerr = CryptoKey_EncryptWithMAC(dict->dataKey, DataMAC(),
                                               reinterpret_cast<const uint8_t *>(text), length,
                                               &sealed, &sealedLength);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      Warning("DictionaryEncryptData: error encrypting data: %s.\n", CryptoError_ToString(cerr));
      return false;
   }
   char *encoded = NULL;
   if (!Base64_EasyEncode(sealed, sealedLength, &encoded)) {
      NOT_REACHED();
   }
   free(sealed);
   char *safeText = NULL;
   size_t safeLength = 0;
   KeySafeError kerr = KeySafe_Export(dict->keySafe, &safeText, &safeLength);
   if (kerr != KEYSAFE_ERROR_SUCCESS) {
      Warning("DictionaryEncryptData: error exporting key safe: %s.\n",
              KeySafeError_ToString(kerr));
      free(encoded);
      return false;
   }
   // Nothing is appended until both the encryption and the export have worked, so a failure leaves
   // output as it was.
   VERIFY(DictLL_MarshalLine(output, kKeySafeName, safeText));
   VERIFY(DictLL_MarshalLine(output, kDataName, encoded));
   free(safeText);
   free(encoded);
   return true;
}

// The key safe stays owned by the dictionary and is NULL unless it is unlocked. The pointer dies
// when the keys are dropped, as on a rekey, a load that clears, or Dictionary_Free.
struct KeySafe *
Dictionary_GetKeySafe(Dictionary *dict)
{
   return dict->keySafe;
}
