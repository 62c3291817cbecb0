/*
 * keyLocatorText.cpp --
 *
 *    The one-line text form of locator trees (keyLocator.h): the printer
 *    and the parser.  The parser works on ranges of the text; a group's
 *    content is parsed as a range of its own, so nothing reads past it.
 */

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base64.h"
#include "dynbuf.h"
#include "escape.h"
#include "keyLocatorInt.h"
#include "panic.h"

namespace {

// The scheme and both tokens are matched without regard to case when read.
const char kScheme[] = "tamric:key";
const char kNullToken[] = "<TAMRIC-NULL>";
const char kEmptyToken[] = "<TAMRIC-EMPTYSTRING>";

// A word's index is its KeyLocatorType value: the printer indexes with the type and the parser
// casts the found index back. The order must therefore follow the enum, and slot 0 stays NULL
// because no kind has that value.
const char *const kKindWords[] = {
   NULL, "null", "rawkey", "phrase", "ldap", "script", "role", "list", "pair",
};
// Indexed by KeyLocatorRole in the same way, for printing and parsing.
const char *const kRoleWords[] = {"obfuscation", "adminIdent", "adminRecovery"};

/*
 *----------------------------------------------------------------------
 * Printing.
 *----------------------------------------------------------------------
 */

bool
PutText(DynBuf *out, const char *text)
{
   return DynBuf_Append(out, text, strlen(text));
}

/* One field value: letters and digits as they stand, other bytes as %xx. */
bool
PutField(DynBuf *out, const void *value, size_t length)
{
   // The null test comes before the length test, so an absent value and an empty one print as
   // different tokens.
   if (value == NULL) {
      return PutText(out, kNullToken);
   }
   if (length == 0) {
      return PutText(out, kEmptyToken);
   }
   static const char hex[] = "0123456789abcdef";
   const uint8_t *p = static_cast<const uint8_t *>(value);
   for (size_t i = 0; i < length; i++) {
      uint8_t c = p[i];
      // Explicit ranges keep the result independent of the locale, which isalnum would not.
      // Slashes, commas and parentheses are escaped, so they can't be taken for structure: "a/b"
      // prints as a%2fb.
      bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (plain) {
         if (!DynBuf_Append(out, &c, 1)) {
            return false;
         }
      } else {
         char esc[3] = {'%', hex[c >> 4], hex[c & 0xf]};
         if (!DynBuf_Append(out, esc, 3)) {
            return false;
         }
      }
   }
   return true;
}

bool
PutTextField(DynBuf *out, const char *text)
{
   return PutField(out, text, text != NULL ? strlen(text) : 0);
}

// Appends one node as its kind word, a slash and its body, calling itself for the members of lists
// and pairs. It adds no NUL, and on failure leaves what it has written for KeyLocator_ToString to
// wipe.
KeyLocatorError
PutNode(DynBuf *out, const KeyLocator *node)
{
   const KeyLocatorError mem = KEYLOCATOR_ERROR_NOMEM;
   if (!PutText(out, kKindWords[node->type]) || !PutText(out, "/")) {
      return mem;
   }
   switch (node->type) {
   case KEYLOCATOR_TYPE_NULL:
      // The token goes through the escaping as an ordinary value here.
      return PutField(out, kEmptyToken, strlen(kEmptyToken)) ? KEYLOCATOR_SUCCESS : mem;
   case KEYLOCATOR_TYPE_RAWKEY: {
      // The key goes out only in the wrapped form made with the export password, and the temporary
      // text is wiped after it has been copied.
      char *password = KeyLocatorExportPassword();
      char *text = NULL;
      size_t length = 0;
      CryptoError err = CryptoKey_Export(node->u.key, password, &text, &length);
      free(password);
      if (err != CRYPTO_ERROR_SUCCESS) {
         return KEYLOCATOR_ERROR_CRYPTO;
      }
      bool ok = PutField(out, text, length);
      Crypto_ZeroFree(text, length);
      return ok ? KEYLOCATOR_SUCCESS : mem;
   }
   // These kinds share a layout, the unique id followed by the kind's own fields with slashes
   // between them. ParseIndirect reads the fields in this same order.
   case KEYLOCATOR_TYPE_PHRASE:
   case KEYLOCATOR_TYPE_LDAP:
   case KEYLOCATOR_TYPE_SCRIPT:
   case KEYLOCATOR_TYPE_ROLE: {
      const KeyLocatorIndirect *ind = node->u.indirect;
      if (!PutTextField(out, ind->uniqueId) || !PutText(out, "/")) {
         return mem;
      }
      bool ok;
      if (node->type == KEYLOCATOR_TYPE_PHRASE) {
         ok = PutField(out, ind->u.phrase.params, ind->u.phrase.length);
      } else if (node->type == KEYLOCATOR_TYPE_LDAP) {
         // The port is written as plain digits, which would need no escaping anyway.
         char port[16];
         snprintf(port, sizeof port, "%u", (unsigned)ind->u.ldap.port);
         ok = PutTextField(out, ind->u.ldap.server) && PutText(out, "/") &&
              PutTextField(out, ind->u.ldap.domain) && PutText(out, "/") &&
              PutText(out, port) && PutText(out, "/") &&
              PutText(out, ind->u.ldap.ssl ? "TRUE" : "FALSE") && PutText(out, "/") &&
              PutTextField(out, ind->u.ldap.entry);
      } else if (node->type == KEYLOCATOR_TYPE_SCRIPT) {
         ok = PutTextField(out, ind->u.script.script) && PutText(out, "/") &&
              PutField(out, ind->u.script.data, ind->u.script.length);
      } else {
         // Guards the table index below against a value outside the three roles.
         ASSERT((unsigned)ind->u.role <= KEYLOCATOR_ROLE_ADMIN_RECOVERY);
         ok = PutText(out, kRoleWords[ind->u.role]);
      }
      return ok ? KEYLOCATOR_SUCCESS : mem;
   }
   case KEYLOCATOR_TYPE_LIST: {
      if (!PutText(out, "(")) {
         return mem;
      }
      for (const KeyLocator *child = KeyLocator_ListFirst(node); child != NULL;
           child = KeyLocator_ListNext(node, child)) {
         // A comma goes before each child but the first, so an empty list prints as list/() and
         // reads back with no children.
         if (child != node->u.first && !PutText(out, ",")) {
            return mem;
         }
         KeyLocatorError err = PutNode(out, child);
         if (err != KEYLOCATOR_SUCCESS) {
            return err;
         }
      }
      return PutText(out, ")") ? KEYLOCATOR_SUCCESS : mem;
   }
   case KEYLOCATOR_TYPE_PAIR: {
      const KeyLocatorPair *pair = node->u.pair;
      if (!PutText(out, "(")) {
         return mem;
      }
      KeyLocatorError err = PutNode(out, pair->locator);
      if (err != KEYLOCATOR_SUCCESS) {
         return err;
      }
      const char *name = pair->keyedHash != NULL ? CryptoKeyedHash_ToString(pair->keyedHash)
                                                  : NULL;
      // A pair without a keyed hash has no text form. The opening parenthesis and the locator are
      // already in the buffer by now.
      if (name == NULL) {
         return KEYLOCATOR_ERROR_CRYPTO;
      }
      char *sealed = NULL;
      if (!Base64_EasyEncode(pair->sealed, pair->sealedLength, &sealed)) {
         return mem;
      }
      // Base64 can contain plus, slash and equals signs, so it goes through the field escaping
      // too.
      bool ok = PutText(out, ",") && PutTextField(out, name) && PutText(out, ",") &&
                PutTextField(out, sealed) && PutText(out, ")");
      free(sealed);
      return ok ? KEYLOCATOR_SUCCESS : mem;
   }
   default:
      NOT_REACHED();
   }
}

/*
 *----------------------------------------------------------------------
 * Parsing.
 *----------------------------------------------------------------------
 */

struct Cursor {
   // The unread text runs from p up to, but not including, end. A group's range ends at its
   // closing parenthesis, not at a NUL.
   const char *p;
   const char *end;
};

/* A field's value: absent (null token) or bytes with a NUL after them. */
struct Field {
   // False goes with NULL bytes. An empty value is present, with length 0 and a buffer holding
   // just the NUL.
   bool present;
   // Owned by the field until FreeField releases it or TakeText hands it on.
   char *bytes;
   size_t length;
};

// Wipes the bytes, which may be key text. It does nothing after TakeText or for an absent value,
// since bytes is NULL then.
void
FreeField(Field *f)
{
   if (f->bytes != NULL) {
      Crypto_ZeroFree(f->bytes, f->length);
   }
   f->bytes = NULL;
}

/* Reads the field up to `sep` or the end of the range, unescaping it. */
KeyLocatorError
ReadField(Cursor *c, char sep, Field *field)
{
   // Cleared first, so a failed read leaves nothing to free.
   field->present = false;
   field->bytes = NULL;
   field->length = 0;
   const char *start = c->p;
   const char *stop = start;
   while (stop < c->end && *stop != sep) {
      stop++;
   }
   // Two separators in a row are an error, as an empty value has to be written with its token.
   if (stop == start) {
      return KEYLOCATOR_ERROR_BAD_TEXT;
   }
   // Escape_Undo keeps a stray "%" as text; the format refuses it.
   for (const char *q = start; q < stop; q++) {
      // Both digits must lie before stop. In "%2f" the distance from the percent sign to stop is 3
      // and passes; in "%2" it is 2 and is refused, even if a hex digit follows the range.
      if (*q == '%' && !(stop - q > 2 && isxdigit((unsigned char)q[1]) &&
                         isxdigit((unsigned char)q[2]))) {
         return KEYLOCATOR_ERROR_BAD_TEXT;
      }
   }
   size_t n = 0;
   char *bytes = Escape_Undo('%', start, (size_t)(stop - start), &n);
   if (bytes == NULL) {
      return KEYLOCATOR_ERROR_NOMEM;
   }
   // The cursor moves only once the field has been unescaped, and steps over the separator unless
   // the range ended first.
   c->p = stop < c->end ? stop + 1 : stop;
   // The comparison comes after unescaping, so a token is recognised both as plain text and with
   // its brackets and dash escaped. The null node relies on this, as it prints its token escaped.
   if (n == strlen(kNullToken) && strncasecmp(bytes, kNullToken, n) == 0) {
      free(bytes);
      return KEYLOCATOR_SUCCESS;
   }
   field->present = true;
   if (n == strlen(kEmptyToken) && strncasecmp(bytes, kEmptyToken, n) == 0) {
      n = 0;
      bytes[0] = '\0';
   }
   field->bytes = bytes;
   field->length = n;
   return KEYLOCATOR_SUCCESS;
}

/* A field that must have a value. */
KeyLocatorError
ReadRequired(Cursor *c, char sep, Field *field)
{
   KeyLocatorError err = ReadField(c, sep, field);
   // An absent field holds no bytes, so nothing has to be freed before this error.
   if (err == KEYLOCATOR_SUCCESS && !field->present) {
      err = KEYLOCATOR_ERROR_BAD_TEXT;
   }
   return err;
}

/* The content of the "(...)" group at the cursor; skips a following `sep`. */
KeyLocatorError
ReadGroup(Cursor *c, char sep, Cursor *content)
{
   // For "(a(b)c),x" the depth goes 1, 2, 1, 0, the content is "a(b)c" and the cursor ends at x.
   // Raw parentheses can be counted because the printer escapes those inside values. The first
   // character is an opening one, so depth is at least 1 before it is ever lowered.
   if (c->p >= c->end || *c->p != '(') {
      return KEYLOCATOR_ERROR_BAD_TEXT;
   }
   size_t depth = 0;
   const char *q = c->p;
   for (; q < c->end; q++) {
      if (*q == '(') {
         depth++;
      } else if (*q == ')' && --depth == 0) {
         break;
      }
   }
   if (q >= c->end) {
      return KEYLOCATOR_ERROR_BAD_TEXT;
   }
   content->p = c->p + 1;
   content->end = q;
   q++;
   // A group must be followed by the end of the range or by the separator; anything else is bad
   // text.
   if (q < c->end) {
      if (*q != sep) {
         return KEYLOCATOR_ERROR_BAD_TEXT;
      }
      q++;
   }
   c->p = q;
   return KEYLOCATOR_SUCCESS;
}

// Returns the index of the matching word, or -1. The lengths must be equal, so "listing" doesn't
// match "list", and NULL slots are passed over.
int
LookUpWord(const Field &f, const char *const *words, int count)
{
   for (int i = 0; i < count; i++) {
      if (words[i] != NULL && f.length == strlen(words[i]) &&
          strncasecmp(f.bytes, words[i], f.length) == 0) {
         return i;
      }
   }
   return -1;
}

/* Hands the field's bytes over as a text. */
char *
TakeText(Field *f)
{
   // The caller now owns the buffer. For an absent field this is NULL, which is how a missing
   // server or domain is stored. The length stays in the field and can still be read.
   char *bytes = f->bytes;
   f->bytes = NULL;
   return bytes;
}

// Declared ahead because ParseNode and ParseBody call each other for nested groups.
KeyLocatorError ParseNode(Cursor *c, char sep, unsigned depth, KeyLocator **out);

// Stores each value in the node as soon as it is read, so an error can simply return: ParseNode
// destroys the node with whatever it holds. Inner fields end at a slash, the last one at sep,
// which is a comma inside a group.
KeyLocatorError
ParseIndirect(Cursor *c, char sep, KeyLocatorType type, KeyLocator *node)
{
   KeyLocatorIndirect *ind = node->u.indirect;
   Field f;
   KeyLocatorError err = ReadRequired(c, '/', &f);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   ind->uniqueId = TakeText(&f);
   switch (type) {
   case KEYLOCATOR_TYPE_PHRASE:
      err = ReadRequired(c, sep, &f);
      if (err == KEYLOCATOR_SUCCESS) {
         ind->u.phrase.length = f.length;
         ind->u.phrase.params = reinterpret_cast<uint8_t *>(TakeText(&f));
      }
      return err;
   case KEYLOCATOR_TYPE_LDAP: {
      if ((err = ReadField(c, '/', &f)) != KEYLOCATOR_SUCCESS) {
         return err;
      }
      ind->u.ldap.server = TakeText(&f);
      if ((err = ReadField(c, '/', &f)) != KEYLOCATOR_SUCCESS) {
         return err;
      }
      ind->u.ldap.domain = TakeText(&f);
      if ((err = ReadRequired(c, '/', &f)) != KEYLOCATOR_SUCCESS) {
         return err;
      }
      char *endp = NULL;
      // strtoul accepts leading spaces and signs, so the first character must be a digit: "+80"
      // and "-1" are refused. The end pointer rules out "80x". It points into the field's bytes,
      // so the test comes before they are freed.
      unsigned long port = strtoul(f.bytes, &endp, 10);
      bool portOk = f.length > 0 && f.bytes[0] >= '0' && f.bytes[0] <= '9' &&
                    *endp == '\0' && port <= UINT32_MAX;
      FreeField(&f);
      if (!portOk) {
         return KEYLOCATOR_ERROR_BAD_TEXT;
      }
      ind->u.ldap.port = (uint32_t)port;
      if ((err = ReadRequired(c, '/', &f)) != KEYLOCATOR_SUCCESS) {
         return err;
      }
      static const char *const kBools[] = {"FALSE", "TRUE"};
      // The index is the value itself: 0 for FALSE, 1 for TRUE and -1 for any other word.
      int ssl = LookUpWord(f, kBools, 2);
      FreeField(&f);
      if (ssl < 0) {
         return KEYLOCATOR_ERROR_BAD_TEXT;
      }
      ind->u.ldap.ssl = ssl == 1;
      if ((err = ReadRequired(c, sep, &f)) != KEYLOCATOR_SUCCESS) {
         return err;
      }
      ind->u.ldap.entry = TakeText(&f);
      return KEYLOCATOR_SUCCESS;
   }
   case KEYLOCATOR_TYPE_SCRIPT:
      if ((err = ReadRequired(c, '/', &f)) != KEYLOCATOR_SUCCESS) {
         return err;
      }
      ind->u.script.script = TakeText(&f);
      if ((err = ReadField(c, sep, &f)) != KEYLOCATOR_SUCCESS) {
         return err;
      }
      // Absent data reads back as absent; present data counts its NUL.
      if (f.present) {
         ind->u.script.length = f.length + 1;
         ind->u.script.data = reinterpret_cast<uint8_t *>(TakeText(&f));
      }
      return KEYLOCATOR_SUCCESS;
   case KEYLOCATOR_TYPE_ROLE: {
      if ((err = ReadRequired(c, sep, &f)) != KEYLOCATOR_SUCCESS) {
         return err;
      }
      int role = LookUpWord(f, kRoleWords, 3);
      FreeField(&f);
      if (role < 0) {
         return KEYLOCATOR_ERROR_BAD_TEXT;
      }
      ind->u.role = (KeyLocatorRole)role;
      return KEYLOCATOR_SUCCESS;
   }
   default:
      NOT_REACHED();
   }
}

KeyLocatorError
ParseBody(Cursor *c, char sep, unsigned depth, KeyLocator *node)
{
   Field f;
   KeyLocatorError err;
   // Depth counts the groups around this node and is 0 at the top. The check bounds the recursion,
   // so a deeply nested text can't exhaust the stack. Kinds without a group are still accepted at
   // the limit.
   if ((node->type == KEYLOCATOR_TYPE_LIST || node->type == KEYLOCATOR_TYPE_PAIR) &&
       depth >= KEYLOCATOR_MAX_DEPTH) {
      return KEYLOCATOR_ERROR_BAD_TEXT;   // groups nest too deep
   }
   switch (node->type) {
   case KEYLOCATOR_TYPE_NULL:
      if ((err = ReadRequired(c, sep, &f)) != KEYLOCATOR_SUCCESS) {
         return err;
      }
      // A null node has a body too, and the empty token, which reads as length 0, is the one value
      // allowed there.
      err = f.length == 0 ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_BAD_TEXT;
      FreeField(&f);
      return err;
   case KEYLOCATOR_TYPE_RAWKEY: {
      if ((err = ReadRequired(c, sep, &f)) != KEYLOCATOR_SUCCESS) {
         return err;
      }
      char *password = KeyLocatorExportPassword();
      // The key is stored straight in the node, and the wrapped text is wiped whether or not it
      // could be opened.
      CryptoError cerr = CryptoKey_ImportAny(f.bytes, f.length, password, &node->u.key);
      free(password);
      FreeField(&f);
      return cerr == CRYPTO_ERROR_SUCCESS ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_CRYPTO;
   }
   case KEYLOCATOR_TYPE_PHRASE:
   case KEYLOCATOR_TYPE_LDAP:
   case KEYLOCATOR_TYPE_SCRIPT:
   case KEYLOCATOR_TYPE_ROLE:
      return ParseIndirect(c, sep, node->type, node);
   case KEYLOCATOR_TYPE_LIST: {
      Cursor content;
      if ((err = ReadGroup(c, sep, &content)) != KEYLOCATOR_SUCCESS) {
         return err;
      }
      // Each child consumes its text and the comma after it, so the loop ends when the content is
      // used up. A linked child belongs to the list, so when a later one fails, destroying the
      // list node releases them all. Linking at the end keeps the order of the text.
      while (content.p < content.end) {
         KeyLocator *child;
         if ((err = ParseNode(&content, ',', depth + 1, &child)) != KEYLOCATOR_SUCCESS) {
            return err;
         }
         KeyLocator_ListLinkLast(node, child);
      }
      return KEYLOCATOR_SUCCESS;
   }
   case KEYLOCATOR_TYPE_PAIR: {
      Cursor content;
      if ((err = ReadGroup(c, sep, &content)) != KEYLOCATOR_SUCCESS) {
         return err;
      }
      KeyLocatorPair *pair = node->u.pair;
      // ParseNode clears its output first, so on failure the pair holds NULL here and not a
      // half-built locator.
      if ((err = ParseNode(&content, ',', depth + 1, &pair->locator)) != KEYLOCATOR_SUCCESS) {
         return err;
      }
      if ((err = ReadRequired(&content, ',', &f)) != KEYLOCATOR_SUCCESS) {
         return err;
      }
      CryptoError cerr = CryptoKeyedHash_FromString(f.bytes, &pair->keyedHash);
      FreeField(&f);
      if (cerr != CRYPTO_ERROR_SUCCESS) {
         return KEYLOCATOR_ERROR_CRYPTO;
      }
      // The rest of the group is the sealed data.
      Cursor rest = {content.p, content.end};
      // The text was measured with strlen and has no NUL in it, so this separator never matches
      // and the field runs to the end of the group.
      if ((err = ReadRequired(&rest, '\0', &f)) != KEYLOCATOR_SUCCESS) {
         return err;
      }
      size_t n = 0;
      bool ok = Base64_EasyDecode(f.bytes, &pair->sealed, &n);
      FreeField(&f);
      pair->sealedLength = n;
      return ok ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_NOMEM;
   }
   default:
      NOT_REACHED();
   }
}

// Reads the kind word up to its slash, makes an empty node of that kind and lets ParseBody fill
// it. The cursor is left after the node's text and its separator, ready for the next sibling. On
// failure the output is NULL.
KeyLocatorError
ParseNode(Cursor *c, char sep, unsigned depth, KeyLocator **out)
{
   *out = NULL;
   Field f;
   KeyLocatorError err = ReadRequired(c, '/', &f);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   int kind = LookUpWord(f, kKindWords, 9);
   FreeField(&f);
   if (kind < 0) {
      return KEYLOCATOR_ERROR_BAD_TEXT;
   }
   KeyLocator *node = KeyLocatorNewNode((KeyLocatorType)kind);
   if (node == NULL) {
      return KEYLOCATOR_ERROR_NOMEM;
   }
   err = ParseBody(c, sep, depth, node);
   // The one place where a partly filled node is released, which is why the body parsers return
   // without cleaning it up.
   if (err != KEYLOCATOR_SUCCESS) {
      KeyLocator_Destroy(node);
      return err;
   }
   *out = node;
   return KEYLOCATOR_SUCCESS;
}

} // namespace

KeyLocatorError
KeyLocator_ToString(const KeyLocator *locator, char **text)
{
   ASSERT(locator != NULL && text != NULL);
   *text = NULL;
   DynBuf out;
   DynBuf_Init(&out);
   KeyLocatorError err = PutText(&out, kScheme) && PutText(&out, "/")
                            ? PutNode(&out, locator)
                            : KEYLOCATOR_ERROR_NOMEM;
   // The parts are appended without a terminator, so one NUL is added at the end to make the
   // buffer a C string.
   if (err == KEYLOCATOR_SUCCESS && !DynBuf_Append(&out, "", 1)) {
      err = KEYLOCATOR_ERROR_NOMEM;
   }
   if (err != KEYLOCATOR_SUCCESS) {
      // A rawkey's wrapped text may have gone in before the failure.
      Crypto_Zero(DynBuf_Get(&out), DynBuf_GetSize(&out));
      DynBuf_Destroy(&out);
      return err;
   }
   *text = static_cast<char *>(DynBuf_Detach(&out));
   return KEYLOCATOR_SUCCESS;
}

KeyLocatorError
KeyLocator_FromString(const char *text, KeyLocator **locator)
{
   ASSERT(text != NULL && locator != NULL);
   *locator = NULL;
   // The terminating NUL is left outside the range, so no field includes it.
   Cursor c = {text, text + strlen(text)};
   Field scheme;
   KeyLocatorError err = ReadRequired(&c, '/', &scheme);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   bool schemeOk = strcasecmp(scheme.bytes, kScheme) == 0;
   FreeField(&scheme);
   if (!schemeOk) {
      return KEYLOCATOR_ERROR_BAD_TEXT;
   }
   // Every "rawkey" is unwrapped here with the rounds its text asks for.
   CryptoRoundBudget budget;
   CryptoRoundBudget_Open(&budget);
   // The parse is finished before the budget is examined, so a refused derivation anywhere in the
   // tree can decide the result. The top level starts at depth 0 with a slash as its separator.
   err = KeyLocatorBudgetResult(&budget, ParseNode(&c, '/', 0, locator));
   CryptoRoundBudget_Close(&budget);
   return err;
}
