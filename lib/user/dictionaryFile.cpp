/*
 * dictionaryFile.cpp --
 *
 *    Loading dictionary files and buffers, and writing a dictionary back so
 *    that untouched lines keep their exact text and place.
 *
 *    A write never truncates the file it replaces: the text goes to a new
 *    file in the same directory, is flushed to disk, and is renamed over the
 *    target, so a crash or a full disk leaves the old file whole.
 */

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "dictionaryInt.h"
#include "dictll.h"
#include "dynbuf.h"
#include "crypto.h"
#include "err.h"
#include "file.h"
#include "msg.h"
#include "panic.h"
#include "str.h"
#include "util.h"

namespace {

// Moves dictionaries between memory and text. Loading splits the input into lines, keeps each
// accepted line's text and ties it to the entry it defines; writing walks those lines again and
// replaces only the ones whose entry was changed. For an unlocked, encrypted dictionary,
// Dictionary_Write collects the protected lines separately and has DictionaryEncryptData seal them
// before the file is replaced. Dictionary_CheckExecLine and Dictionary_AddExecLine work as a pair
// on a leading "#!" line, and the marshalling functions flatten entries into one buffer.
const char kProductName[] = "Tamric Server Console";

// A duplicate or a syntax error makes the load return false, but LoadFile goes on after a
// duplicate and stops at a syntax error.
enum LineOutcome { LINE_OK, LINE_DUPLICATE, LINE_SYNTAX };

// Blanks before the '#' are allowed here, whereas the run of leading comments in Dictionary_Write
// needs the '#' in the first column.
bool
IsCommentOrBlank(const char *text)
{
   while (*text == ' ' || *text == '\t') {
      text++;
   }
   return *text == '\0' || *text == '#';
}

/* Adds one loaded line; takes `text`, `name` and `value`. */
LineOutcome
AddLoadedLine(Dictionary *dict, char *text, char *name, char *value, int level,
              bool keepOtherLines)
{
   LineOutcome outcome = LINE_OK;
   if (name != NULL) {
      // The first definition wins. The repeated line is kept without an entry, so a later write
      // puts it back as it was.
      if (DictionaryFind(dict, name) != NULL) {
         if (dict->loadFile != NULL) {
            Msg_Append("@&!*@*@(msg.dictionary.alreadyDefined)File \"%s\" line %d: Variable "
                       "`%s' is already defined.\n", dict->loadFile, dict->loadLine, name);
         } else {
            Msg_Append("@&!*@*@(msg.dictionary.alreadyDefined.string)Variable `%s' is "
                       "already defined.\n", name);
         }
         DictionaryAppendLine(dict, text, NULL);
         outcome = LINE_DUPLICATE;
      } else {
         DictEntry *e = DictionaryAddRaw(dict, name, value, level);
         DictionaryAppendLine(dict, text, e);
      }
   } else if (keepOtherLines && IsCommentOrBlank(text)) {
      DictionaryAppendLine(dict, text, NULL);
   } else {
      if (keepOtherLines && dict->loadFile != NULL) {
         Msg_Append("@&!*@*@(msg.dictionary.read.syntaxError)File \"%s\" line %d: Syntax "
                    "error.\n", dict->loadFile, dict->loadLine);
      }
      // This is the one path on which no line takes over the text, so it is freed here.
      free(text);
      outcome = LINE_SYNTAX;
   }
   // DictionaryAddRaw made its own copies, so both strings are released on every path.
   free(name);
   free(value);
   return outcome;
}

void
ResetForLoad(Dictionary *dict)
{
   Dictionary_Clear(dict);
   // Clearing the dictionary does not touch keys or the saved "#!" tail; left behind, they would
   // be applied to the newly loaded file.
   DictionaryDropKeys(dict);
   dict->modified = false;
   dict->execTail[0] = '\0';
}

// A NULL path succeeds and leaves the dictionary untouched, even when clear is set; "-" reads
// standard input.
bool
LoadFile(Dictionary *dict, const char *path, int level, bool clear)
{
   if (path == NULL) {
      return true;
   }
   FILE *f;
   const char *fileName;
   if (strcmp(path, "-") == 0) {
      f = stdin;
      fileName = "<stdin>";
   } else {
      fileName = path;
      struct stat st;
      if (stat(path, &st) != 0) {
         Msg_Append("@&!*@*@(msg.dictionary.load.statFailed)Unable to get information about "
                    "file \"%s\": %s.\n", path, Err_ErrString());
         return false;
      }
      if (S_ISDIR(st.st_mode)) {
         Msg_Append("@&!*@*@(msg.dictionary.load.isDirectory)\"%s\" is a directory.\n", path);
         return false;
      }
      f = fopen(path, "r");
      if (f == NULL) {
         Msg_Append("@&!*@*@(msg.dictionary.load.openFailed)Cannot open file \"%s\": %s.\n",
                    path, Err_ErrString());
         return false;
      }
   }
   // Clearing waits until the file is open, so a missing or unreadable path leaves the old
   // contents in place.
   if (clear) {
      ResetForLoad(dict);
   }
   // loadFile and loadLine serve the messages of a single load, so loads of one dictionary must
   // not nest.
   ASSERT(!dict->loading);
   dict->loading = true;
   dict->loadFile = fileName;
   dict->loadLine = 0;

   bool ok = true;
   for (;;) {
      char *text, *name, *value;
      DictLLResult r = DictLL_ReadLine(f, &text, &name, &value);
      if (r == DICTLL_EOF) {
         break;
      }
      if (r == DICTLL_ERROR) {
         Msg_Append("@&!*@*@(msg.dictionary.read.readError)File \"%s\" line %d: %s.\n",
                    fileName, dict->loadLine, Err_ErrString());
         ok = false;
         break;
      }
      dict->loadLine++;
      LineOutcome outcome = AddLoadedLine(dict, text, name, value, level, true);
      if (outcome != LINE_OK) {
         ok = false;
      }
      if (outcome == LINE_SYNTAX) {
         break;
      }
   }
   if (f != stdin) {
      fclose(f);
   }
   dict->loading = false;
   // The name is borrowed from the caller. NULL also tells AddLoadedLine that later text does not
   // come from a file.
   dict->loadFile = NULL;
   dict->loadLine = 0;
   return ok;
}

/* Puts `data` in place of the file `path` names, keeping its mode. */
bool
ReplaceFile(const char *path, const char *data, size_t size)
{
   switch (File_ReplaceContents(path, data, size, FILE_REPLACE_KEEP_MODE)) {
   case FILE_REPLACE_OK:
      return true;
   case FILE_REPLACE_OPEN_FAILED:
      Msg_Append("@&!*@*@(msg.dictionary.open)Cannot open configuration file \"%s\": %s.\n",
                 path, Err_ErrString());
      return false;
   case FILE_REPLACE_CLOSE_FAILED:
      Msg_Append("@&!*@*@(msg.dictionary.close)Error closing configuration file \"%s\": "
                 "%s.\n", path, Err_ErrString());
      return false;
   default:
      Msg_Append("@&!*@*@(msg.dictionary.write)Error writing to configuration file \"%s\": "
                 "%s.\n", path, Err_ErrString());
      return false;
   }
}

// True if the text is empty or ends in an empty line: "a\n" gives false, "a\n\n" gives true.
bool
LastLineEmpty(const DynBuf *out)
{
   size_t n = DynBuf_GetSize(out);
   const char *d = static_cast<const char *>(const_cast<DynBuf *>(out)->data);
   return n == 0 || (n == 1 && d[0] == '\n') || (n >= 2 && d[n - 1] == '\n' && d[n - 2] == '\n');
}

void
Put(DynBuf *out, const char *name, const char *value)
{
   VERIFY(DictLL_MarshalLine(out, name, value));
}

} // namespace

void
DictionarySetRenameForTest(int (*renameFn)(const char *, const char *))
{
   File_SetReplaceRenameForTest(renameFn);
}

bool
Dictionary_Load(Dictionary *dict, const char *path, int level)
{
   return LoadFile(dict, path, level, true);
}

// Adds to what is there without overriding it: a name already defined is reported as a duplicate,
// keeps its old value and makes the result false.
bool
Dictionary_LoadAppend(Dictionary *dict, const char *path, int level)
{
   return LoadFile(dict, path, level, false);
}

bool
Dictionary_LoadFromBuffer(Dictionary *dict, const char *text, int level, bool append)
{
   if (!append) {
      ResetForLoad(dict);
   }
   bool ok = true;
   const char *p = text;
   size_t left = strlen(text);
   for (;;) {
      char *line, *name, *value;
      const char *next = DictLL_UnmarshalLine(p, left, &line, &name, &value);
      if (next == NULL) {
         break;
      }
      // The length shrinks by the bytes just consumed, so it must be updated while p still marks
      // the start of the line. With 20 bytes left and a line of 6, 14 remain.
      left -= (size_t)(next - p);
      p = next;
      if (AddLoadedLine(dict, line, name, value, level, false) != LINE_OK) {
         ok = false;
      }
   }
   return ok;
}

// Takes a length, so the decrypted text needs no terminator. Comments and blank lines are kept,
// and bad lines do not stop the loop.
void
DictionaryAddLines(Dictionary *dict, const char *text, size_t length, int level)
{
   const char *p = text;
   size_t left = length;
   for (;;) {
      char *line, *name, *value;
      const char *next = DictLL_UnmarshalLine(p, left, &line, &name, &value);
      if (next == NULL) {
         break;
      }
      left -= (size_t)(next - p);
      p = next;
      (void)AddLoadedLine(dict, line, name, value, level, true);
   }
}

bool
Dictionary_Write(Dictionary *dict, const char *path)
{
   // Unlocked and encrypted: the clear part, then the protected lines sealed.
   bool encrypted = dict->keySafe != NULL && dict->dataKey != NULL;
   DynBuf out;
   DynBuf_Init(&out);
   DynBuf protectedPart;
   DynBuf_Init(&protectedPart);
   // Everything below that may need protection goes to body. Without encryption that is the output
   // itself, so one path serves both cases.
   DynBuf *body = encrypted ? &protectedPart : &out;
   char buf[1000];

   // The comments at the top stay readable even in an encrypted file.
   DictionaryLine *line = dict->lines;
   while (line != NULL && line->text[0] == '#') {
      Put(&out, NULL, line->text);
      line = line->next;
   }
   if (encrypted) {
      for (DictEntry *e = dict->first; e != NULL; e = e->next) {
         if ((e->clearFirst || e->clearWhenEncrypted) && e->level != 1) {
            Put(&out, e->name, DictionaryWrittenValue(e, buf));
         }
      }
   } else if (line == NULL) {
      for (DictEntry *e = dict->first; e != NULL; e = e->next) {
         if (e->clearFirst && e->line == NULL) {
            Put(&out, e->name, DictionaryWrittenValue(e, buf));
         }
      }
   }
   for (; line != NULL; line = line->next) {
      DictEntry *e = line->entry;
      if (encrypted && e != NULL && (e->clearFirst || e->clearWhenEncrypted)) {
         continue;   // already in the clear part
      }
      // Only a changed value is written anew. An entry loaded as "0x10" and merely read as a
      // number keeps that spelling; after a set to 16 the line carries 16.
      if (e != NULL && e->modified && e->level == 0) {
         Put(body, e->name, DictionaryWrittenValue(e, buf));
      } else {
         Put(body, NULL, line->text);
      }
   }
   bool first = true;
   for (DictEntry *e = dict->first; e != NULL; e = e->next) {
      // What remains are level 0 entries without a line, that is, variables added since loading.
      // Stored defaults stay out of the file.
      if (e->level != 0 || e->line != NULL || e->clearFirst || e->clearWhenEncrypted) {
         continue;
      }
      // One empty line sets the new variables off from the old text, unless there is one already.
      if (first && !LastLineEmpty(body)) {
         Put(body, NULL, NULL);
      }
      first = false;
      Put(body, e->name, DictionaryWrittenValue(e, buf));
   }
   // An empty dictionary still gives one empty line, so DictionaryEncryptData always has some text
   // to seal.
   if (DynBuf_GetSize(body) == 0 && (encrypted || DynBuf_GetSize(&out) == 0)) {
      Put(body, NULL, NULL);
   }
   bool ok = true;
   if (encrypted) {
      ok = DictionaryEncryptData(dict, static_cast<const char *>(DynBuf_Get(body)),
                                 DynBuf_GetSize(body), &out);
      Crypto_Zero(DynBuf_Get(body), DynBuf_GetSize(body));
   }
   // If sealing failed, the target file is not touched.
   ok = ok && ReplaceFile(path, static_cast<const char *>(DynBuf_Get(&out)),
                          DynBuf_GetSize(&out));
   DynBuf_Destroy(&protectedPart);
   DynBuf_Destroy(&out);
   return ok;
}

// Does nothing if the dictionary already starts with exactly these lines. Otherwise the whole set
// goes on top: A, B put before A, C gives A, B, A, C. The array must end with NULL.
void
Dictionary_PrependLines(const char *const *lines, Dictionary *dict)
{
   DictionaryLine *line = dict->lines;
   const char *const *want = lines;
   while (*want != NULL && line != NULL && strcmp(line->text, *want) == 0) {
      want++;
      line = line->next;
   }
   if (*want == NULL) {
      return;
   }
   DictionaryLine **link = &dict->lines;
   for (want = lines; *want != NULL; want++) {
      DictionaryLine *added = static_cast<DictionaryLine *>(Util_SafeCalloc(1, sizeof *added));
      added->text = UTIL_STRDUP(*want);
      added->next = *link;
      *link = added;
      // Moving the link past the line just added keeps the given order; inserting at the head each
      // time would reverse it.
      link = &added->next;
   }
}

void
Dictionary_CompareNameOrder(const char *const *lines, Dictionary *dict)
{
   Dictionary_PrependLines(lines, dict);
}

void
Dictionary_SetNotPatchable(Dictionary *dict, bool notPatchable)
{
   dict->notPatchable = notPatchable;
}

// Returns true when the "#!" line was reported or emptied, and false when there is no such line
// with an absolute path, the path is usable, or the user declines.
bool
Dictionary_CheckExecLine(Dictionary *dict, const char *fileName)
{
   DictionaryLine *first = dict->lines;
   if (first == NULL || strncmp(first->text, "#!", 2) != 0) {
      return false;
   }
   const char *p = first->text + 2;
   while (*p == ' ' || *p == '\t') {
      p++;
   }
   if (*p != '/') {
      return false;
   }
   size_t pathLen = strcspn(p, " \t");
   std::string path(p, pathLen);
   // Keeps what follows the path for Dictionary_AddExecLine: "#!/opt/x -a" leaves " -a", blank
   // included. strncat adds a terminator beyond its limit, so execTail needs DICT_EXEC_TAIL_MAX +
   // 1 bytes.
   Str_Strcpy(dict->execTail, "", sizeof dict->execTail);
   strncat(dict->execTail, p + pathLen, DICT_EXEC_TAIL_MAX);

   if (dict->notPatchable) {
      dict->execTail[0] = '\0';
      Msg_Post(MSG_INFO,
               "@&!*@*@(msg.dictionary.usermustpatch)File \"%s\" contains an invalid path to "
               "the %s executable. You must manually edit the file and correct the path.\n",
               fileName, kProductName);
      return true;
   }
   struct stat st;
   if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return false;
   }
   static const char *const kButtons[] = {"@&!*@*@(button.yes)Yes", "@&!*@*@(button.no)No",
                                          NULL};
   int answer = Msg_Question(kButtons, 1,
                             "@&!*@*@(msg.dictionary.patchexecline)File \"%s\" contains an "
                             "invalid path to the %s executable. Do you want to correct the "
                             "path?\n", fileName, kProductName);
   if (answer != 0) {
      return false;
   }
   // The line stays in the list as empty text, so Dictionary_AddExecLine no longer finds a "#!"
   // and can put a new one in front.
   first->text[0] = '\0';
   dict->modified = true;
   return true;
}

bool
Dictionary_AddExecLine(Dictionary *dict, const char *path)
{
   if (dict->lines != NULL && strncmp(dict->lines->text, "#!", 2) == 0) {
      return false;
   }
   DictionaryLine *line = static_cast<DictionaryLine *>(Util_SafeCalloc(1, sizeof *line));
   line->text = Str_Asprintf(NULL, "#!%s%s", path, dict->execTail);
   ASSERT_MEM_ALLOC(line->text);
   line->next = dict->lines;
   dict->lines = line;
   return true;
}

// Each entry becomes its name with a terminator, then a zero byte and the terminated text, or a
// single byte 1 if the string is NULL. So a = "x" takes five bytes and a NULL a takes three.
static void
Marshall(Dictionary *dict, char **buffer, size_t *size, bool nonDefault)
{
   DynBuf out;
   DynBuf_Init(&out);
   char buf[1000];
   for (DictEntry *e = dict->first; e != NULL; e = e->next) {
      if (nonDefault && e->level == 1 && !e->modified) {
         continue;
      }
      const char *text = DictionaryValueText(e, buf);
      bool ok = DynBuf_Append(&out, e->name, strlen(e->name) + 1);
      if (text != NULL) {
         ok = ok && DynBuf_Append(&out, "\0", 1) && DynBuf_Append(&out, text, strlen(text) + 1);
      } else {
         ok = ok && DynBuf_Append(&out, "\1", 1);
      }
      if (!ok) {
         Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
      }
   }
   *size = DynBuf_GetSize(&out);
   *buffer = NULL;
   // An empty result is reported as size 0 with a NULL buffer; otherwise the buffer passes to the
   // caller.
   if (*size > 0) {
      *buffer = static_cast<char *>(DynBuf_Detach(&out));
   } else {
      DynBuf_Destroy(&out);
   }
}

void
Dictionary_Marshall(Dictionary *dict, char **buffer, size_t *size)
{
   Marshall(dict, buffer, size, false);
}

void
Dictionary_MarshallNonDefault(Dictionary *dict, char **buffer, size_t *size)
{
   Marshall(dict, buffer, size, true);
}
