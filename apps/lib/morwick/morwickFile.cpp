/*
 * morwickFile.cpp --
 *
 *    The settings file in memory: opening and parsing, creating records,
 *    reading and writing values, groups and removal.
 */

#include "morwick/morwickFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <string.h>
#include <sys/stat.h>

#include "classlib/IO/files.h"
#include "classlib/IO/stringReaderImpl.h"
#include "classlib/NodeLib/node.h"
#include "classlib/NodeLib/nodeType.h"
#include "classlib/StringLib/numbers.h"
#include "classlib/throwable.h"
#include "classlib/XMLParseLib/loader.h"
#include "classlib/XMLParseLib/plainName.h"
#include "escape.h"
#include "file.h"
#include "morwickFileInt.h"
#include "runtimeHooks.h"
#include "str.h"
#include "util.h"

using zel::String;
using zel::NodeLib::ElementNode;
using zel::NodeLib::GetNodeType;

namespace {

// A limit in bytes, 16777216, that MaxSize falls back to when the preference is zero or negative.
const int32_t kDefaultMaxSize = 16 * 1024 * 1024;
const char *const kMaxSizeKey = "morwick.file.maxSize";

// Pairs the name of a child of the root with the handle type a file containing that child is
// opened as.
struct TypeElement {
   const char *name;
   int32_t handleType;
};

const TypeElement kTypeElements[] = {
   {"VM", 3}, {"VMTeam", 4}, {"VMScript", 10}, {"Batch", 8},
};

// Node types are compared by address, which relies on GetNodeType answering the same object for a
// kind each time.
bool
IsElement(const ElementNode *node)
{
   return node->GetType() == GetNodeType(zel::NodeLib::kElement);
}

bool
NameIs(const ElementNode *node, const char *name)
{
   // A node without a local name matches nothing; the rest compare without regard to case, so "vm"
   // is found as "VM".
   const char *own = node->GetLocalName();
   return own != nullptr && name != nullptr && strcasecmp(own, name) == 0;
}

/* A name the loader reads back as itself. */
bool
ValidName(const char *name)
{
   return zel::XMLParseLib::IsPlainName(name);
}

// True just for a text node whose whole value is one "\n"; a break followed by indentation does
// not count and so is never cut by RemoveElement. Null answers false, which lets callers pass a
// missing sibling and ends their loops at the edge of the parent.
bool
IsLineBreak(const ElementNode *node)
{
   if (node == nullptr || IsElement(node)) {
      return false;
   }
   if (node->GetType() != GetNodeType(zel::NodeLib::kTextNode)) {
      return false;
   }
   String value;
   node->GetValue(value);
   return value.GetLength() == 1 && value.GetData()[0] == '\n';
}

ElementNode *
NewLineBreak()
{
   return zel::NodeLib::CreateValueNode(GetNodeType(zel::NodeLib::kTextNode), "\n");
}

ElementNode *
NewElement(const char *name)
{
   return zel::NodeLib::CreateElement(nullptr, name, GetNodeType(zel::NodeLib::kElement));
}

// An element without a type attribute passes whatever the kind, which is how the groups made by
// MorwickFile_AddGroup, which sets no type, are accepted later. A type that is present must equal
// the kind, ignoring case.
OmnelError
CheckKind(const ElementNode *element, const char *kind)
{
   if (element == nullptr) {
      return OMNEL_E_NOT_FOUND;
   }
   String type;
   if (element->GetAttribute(String(String::Borrowed, "type"), type)) {
      if (type.GetData() == nullptr || strcasecmp(type.GetData(), kind) != 0) {
         return OMNEL_E_TYPE_MISMATCH;
      }
   }
   return OMNEL_OK;
}

// The index counts the children of that name from zero, whatever their type, and the kind is
// tested on the chosen one alone. With children a (string), b, A (integer), asking for "a" at
// index 1 as "string" gives OMNEL_E_TYPE_MISMATCH; the search does not go on to a later match. The
// output stays null unless the result is OMNEL_OK.
OmnelError
FindNth(const ElementNode *parent, const char *name, int32_t index, const char *kind,
        ElementNode **out)
{
   *out = nullptr;
   if (parent == nullptr || name == nullptr || index < 0) {
      return OMNEL_E_NOT_FOUND;
   }
   int32_t count = 0;
   for (ElementNode *c = parent->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      if (!IsElement(c) || !NameIs(c, name)) {
         continue;
      }
      if (count++ == index) {
         if (kind != nullptr) {
            OmnelError error = CheckKind(c, kind);
            if (error != OMNEL_OK) {
               return error;
            }
         }
         *out = c;
         return OMNEL_OK;
      }
   }
   return OMNEL_E_NOT_FOUND;
}

/* The parent a caller's group argument names: the root for null. */
OmnelError
ParentOf(MorwickFile *file, MorwickGroup *group, ElementNode **parent)
{
   if (group == nullptr) {
      *parent = file->root;
      return OMNEL_OK;
   }
   // A group is itself an element of the tree, so it serves directly as the parent once its type
   // passes.
   OmnelError error = CheckKind(group, "group");
   *parent = error == OMNEL_OK ? group : nullptr;
   return error;
}

/* Whether a reader may take the element as a value: typed as one, or
 * untyped (an untyped element passes every type check). */
bool
MayBeValue(const ElementNode *element)
{
   // A type attribute naming anything else, such as "group", keeps NormalizeValues from folding
   // the element into a single value.
   String type;
   if (!element->GetAttribute(String(String::Borrowed, "type"), type)) {
      return true;
   }
   return type.GetData() != nullptr &&
          (strcasecmp(type.GetData(), "string") == 0 || strcasecmp(type.GetData(), "integer") == 0);
}

/* Stored form: "<", ">" and "&" as hexadecimal references. */
std::string
EscapeValue(const char *text, size_t length)
{
   // Escaping "&" is what makes the round trip exact: the value "&lt;" is stored as "&#x26;lt;",
   // and DecodeInto turns that back into "&" followed by a plain "lt;". Quotes stay as they are,
   // since the result is element content and not an attribute.
   std::string out;
   out.reserve(length);
   for (size_t i = 0; i < length; i++) {
      char c = text[i];
      if (c == '<') {
         out += "&#x3C;";
      } else if (c == '>') {
         out += "&#x3E;";
      } else if (c == '&') {
         out += "&#x26;";
      } else {
         out += c;
      }
   }
   return out;
}

/*
 * Decodes the references of stored text, left to right and once: "&#x"
 * (or "&#X") with hexadecimal digits of either case, "&#" with decimal
 * digits, each ended by ";", give the byte they name (kept to 8 bits);
 * "&lt", "&gt" and "&amp" (any case, with a following ";") and "&quot;",
 * "&apos;" give their character; any other "&" stays.
 */
void
DecodeInto(const char *text, size_t length, std::string &out)
{
   // The rows marked false match as bare prefixes, so "&ltd" decodes to "<d"; the others need
   // their semicolon, so "&quot" without one stays as written.
   static const struct {
      const char *name;
      size_t length;
      char c;
      bool needsSemicolon;
   } kNamed[] = {
      {"lt", 2, '<', false}, {"gt", 2, '>', false}, {"amp", 3, '&', false},
      {"quot", 4, '"', true}, {"apos", 4, '\'', true},
   };
   size_t i = 0;
   while (i < length) {
      if (text[i] != '&') {
         out += text[i++];
         continue;
      }
      if (i + 1 < length && text[i + 1] == '#') {
         bool hex = i + 2 < length && (text[i + 2] == 'x' || text[i + 2] == 'X');
         // Skips "&#x" or "&#". When the text ends right there no digit is counted, and the "&" is
         // copied as an ordinary character below.
         size_t j = i + (hex ? 3 : 2);
         unsigned value = 0;
         size_t digits = 0;
         while (j < length) {
            int v = hex ? Escape_HexDigitValue((unsigned char)text[j]) : (text[j] >= '0' && text[j] <= '9' ? text[j] - '0' : -1);
            if (v < 0) {
               break;
            }
            // Masking at each digit gives the same low byte as masking at the end and keeps a long
            // run of digits from overflowing. "&#x13C;" goes through 0x01 and 0x13 to 0x3C, which
            // is "<"; decimal "&#316;" goes through 3 and 31 to 60, the same character.
            value = (value * (hex ? 16 : 10) + (unsigned)v) & 0xff;
            digits++;
            j++;
         }
         // Without a digit or the closing semicolon nothing is consumed: only the "&" is copied at
         // the bottom of the loop and the following characters then pass as plain text.
         if (digits > 0 && j < length && text[j] == ';') {
            out += static_cast<char>(value);
            i = j + 1;
            continue;
         }
      } else {
         bool matched = false;
         for (const auto &n : kNamed) {
            // The length test comes first, so the comparison stays inside the given length and the
            // text needs no terminator.
            if (i + 1 + n.length <= length && strncasecmp(text + i + 1, n.name, n.length) == 0) {
               size_t end = i + 1 + n.length;
               bool semicolon = end < length && text[end] == ';';
               if (n.needsSemicolon && !semicolon) {
                  continue;
               }
               out += n.c;
               i = end + (semicolon ? 1 : 0);
               matched = true;
               break;
            }
         }
         if (matched) {
            continue;
         }
      }
      // Advancing past the "&" alone, and never looking at output again, keeps decoding to one
      // pass: "&amp;lt;" becomes "&lt;" and not "<".
      out += text[i++];
   }
}

/* The value a value element holds, from whatever children it has. */
std::string
ReadValue(const ElementNode *element)
{
   std::string out;
   for (const ElementNode *c = element->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      zel::NodeLib::NodeType *type = c->GetType();
      String value;
      // The character of a reference node is held by its first child; a node without a child adds
      // nothing.
      if (type == GetNodeType(zel::NodeLib::kCharRefNode)) {
         const ElementNode *character = c->GetFirstChild();
         if (character != nullptr) {
            character->GetValue(value);
            out.append(value.GetData(), (size_t)value.GetLength());
         }
      } else if (type == GetNodeType(zel::NodeLib::kEntityRefNode)) {
         // The node's value is the bare name, so the reference is rebuilt for DecodeInto. "lt"
         // becomes "&lt;" and gives "<"; a name outside its table comes back unchanged as
         // "&name;".
         c->GetValue(value);
         std::string reference = "&" + std::string(value.GetData(), (size_t)value.GetLength()) + ";";
         DecodeInto(reference.data(), reference.size(), out);
      } else if (const_cast<ElementNode *>(c)->AsEditableString() != nullptr) {
         /* Loaded text and CDATA: the loader took the references out. */
         c->GetValue(value);
         // Added without decoding, because a second pass would change the value: "&#x26;lt;" in a
         // file is loaded as "&lt;" and must not become "<".
         out.append(value.GetData(), (size_t)value.GetLength());
      } else {
         // What remains, such as the text nodes made by StoreValue and StoreText, is in stored
         // form and still carries its references.
         c->GetValue(value);
         DecodeInto(value.GetData(), (size_t)value.GetLength(), out);
      }
   }
   return out;
}

// RemoveChild hands back the detached child, which is then freed with all below it; the loop takes
// the first child again each time, so no freed node is used to find the next.
void
ReleaseChildren(ElementNode *element)
{
   while (element->GetFirstChild() != nullptr) {
      element->RemoveChild(element->GetFirstChild())->ReleaseTree();
   }
}

/* Replaces a value element's content by one text node in stored form. */
void
StoreValue(ElementNode *element, const std::string &value)
{
   // The old children go first, so callers must have read what they need from them;
   // NormalizeValues passes the finished result of ReadValue. An empty value still leaves one text
   // node, with empty text.
   ReleaseChildren(element);
   std::string stored = EscapeValue(value.data(), value.size());
   element->AppendChild(zel::NodeLib::CreateValueNode(
      GetNodeType(zel::NodeLib::kTextNode),
      String(String::Borrowed, stored.data(), (int32_t)stored.size())));
}

/* Some text and references only: anything else is left alone. */
bool
HoldsOnlyText(const ElementNode *element)
{
   // An empty element already reads as an empty string, so it is left without children.
   if (element->GetFirstChild() == nullptr) {
      return false;
   }
   for (const ElementNode *c = element->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      // StoreValue frees all children, so folding an element that has a comment, a processing
      // instruction or a nested element would drop them from the tree.
      if (IsElement(c) || c->GetType() == GetNodeType(zel::NodeLib::kCommentNode) ||
          c->GetType() == GetNodeType(zel::NodeLib::kProcessingInstruction) ||
          c->GetType() == GetNodeType(zel::NodeLib::kDeclaration)) {
         return false;
      }
   }
   return true;
}

/* A loaded text node: the loader's editable strings. */
bool
IsLoadedText(ElementNode *node)
{
   // The editable string is the mark that separates loader text from text already in stored form.
   // ReadValue uses the same mark to decide whether to decode, so the two tests must stay in step.
   return !IsElement(node) && node->GetType() == GetNodeType(zel::NodeLib::kTextNode) &&
          node->AsEditableString() != nullptr;
}

/* Swaps a loaded text node for one in stored form and returns it. */
ElementNode *
StoreText(ElementNode *node)
{
   String text;
   node->GetValue(text);
   std::string stored = EscapeValue(text.GetData(), (size_t)text.GetLength());
   ElementNode *replacement = zel::NodeLib::CreateValueNode(
      GetNodeType(zel::NodeLib::kTextNode),
      String(String::Borrowed, stored.data(), (int32_t)stored.size()));
   // The old node is freed here, so a caller walking the tree must go on from the returned node.
   node->GetParent()->ReplaceChild(replacement, node)->ReleaseTree();
   return replacement;
}

/*
 * Puts every value of a loaded tree into stored form, walking in a loop:
 * the loader's text nodes would be written back with other escapes. Text
 * beside child elements goes into stored form too: the loader's writer
 * turns control bytes into escapes no reader takes back, so such text
 * would not read the same after a save.
 */
void
NormalizeValues(ElementNode *root)
{
   // The root's own children are the starting point; a root without children ends the walk at
   // once.
   ElementNode *node = root->GetFirstChild();
   while (node != nullptr) {
      // Decided before the node is changed; a folded value element clears it below, since its new
      // single child is already in stored form.
      bool descend = IsElement(node) && node->GetFirstChild() != nullptr;
      if (IsElement(node) && MayBeValue(node) && HoldsOnlyText(node)) {
         StoreValue(node, ReadValue(node));
         descend = false;
      } else if (IsLoadedText(node)) {
         // The walk continues from the replacement, as the node it held no longer exists.
         node = StoreText(node);
      }
      if (descend) {
         node = node->GetFirstChild();
         continue;
      }
      // Climbs from the last child of a level to the nearest ancestor with a following sibling.
      // Arriving back at the root means the whole tree has been visited, and the root's own
      // siblings are not entered.
      while (node != root && node->GetNextSibling() == nullptr) {
         node = node->GetParent();
      }
      node = node == root ? nullptr : node->GetNextSibling();
   }
}

// Looks at the document's direct children only and takes the first match, passing over anything
// that is not an element of that name.
ElementNode *
FindRoot(const ElementNode *document)
{
   for (ElementNode *c = document->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      if (IsElement(c) && NameIs(c, "Morwick")) {
         return c;
      }
   }
   return nullptr;
}

/* Reads root, version and type element: 0 or OMNEL_E_INVALID_XML. */
OmnelError
ReadHeader(MorwickFile *file)
{
   file->root = FindRoot(file->document);
   if (file->root == nullptr) {
      return OMNEL_E_INVALID_XML;
   }
   String version;
   // A root without a version attribute counts as version 1. An attribute that is present must
   // parse as 0 or 1, and a parse exception ends as the same error as an unknown number.
   file->version = 1;
   if (file->root->GetAttribute(String(String::Borrowed, "version"), version)) {
      try {
         file->version = zel::StringLib::ParseInt(version.GetData(), version.GetLength());
      } catch (zel::Throwable *e) {
         delete e;
         return OMNEL_E_INVALID_XML;
      }
      if (file->version != 0 && file->version != 1) {
         return OMNEL_E_INVALID_XML;
      }
   }
   // Document order decides, not the order of the table: a root holding Foo, VMTeam and VM in that
   // order opens as type 4. Unknown elements are skipped, and a root with none of the known ones
   // is refused.
   for (ElementNode *c = file->root->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      if (!IsElement(c)) {
         continue;
      }
      for (const TypeElement &t : kTypeElements) {
         if (NameIs(c, t.name)) {
            file->handleType = t.handleType;
            return OMNEL_OK;
         }
      }
   }
   return OMNEL_E_INVALID_XML;
}

/* Loads the reader's text into the record: 0 or OMNEL_E_INVALID_XML. */
OmnelError
LoadInto(MorwickFile *file, zel::IO::Reader *reader)
{
   OmnelError result = OMNEL_OK;
   try {
      // The document is put in the record straight away, so if the header is refused or a later
      // step throws, releasing the record frees the tree too.
      file->document = zel::NodeLib::AsElement(zel::XMLParseLib::LoadDocument(reader));
      if (file->document == nullptr) {
         result = OMNEL_E_INVALID_XML;
      } else {
         result = ReadHeader(file);
         if (result == OMNEL_OK) {
            // Runs only after ReadHeader has succeeded, because it needs the root that call finds.
            NormalizeValues(file->root);
         }
      }
   } catch (zel::Throwable *e) {
      delete e;
      result = OMNEL_E_INVALID_XML;
   }
   return result;
}

// Takes over the record. On failure its only reference is dropped, which frees it with any tree
// loaded so far; on success that reference passes to the caller. The caller's file pointer is not
// touched on failure, so the open functions clear it beforehand.
OmnelError
FinishOpen(MorwickFile *record, OmnelError result, MorwickFile **file, int32_t *handleType)
{
   if (result != OMNEL_OK) {
      MorwickFile_Release(record);
      return result;
   }
   *file = record;
   if (handleType != nullptr) {
      *handleType = record->handleType;
   }
   return OMNEL_OK;
}

int64_t
MaxSize()
{
   // The result lies between 1 and INT32_MAX whatever the preference says, which is why text that
   // passed the size check can have its length cast to int32_t.
   int32_t limit = Preference_GetLong(kDefaultMaxSize, kMaxSizeKey);
   return limit > 0 ? limit : kDefaultMaxSize;
}

/* The whole file into `out`, reading at most limit + 1 bytes so that a
 * caller sees an oversized file without holding all of it. */
bool
ReadWhole(const char *path, int64_t limit, std::string &out)
{
   FILE *f = fopen(path, "rb");
   if (f == nullptr) {
      return false;
   }
   // Cleared after the open has succeeded, so that an older error is not reported as the cause of
   // a failed read.
   errno = 0;
   char buffer[65536];
   size_t n;
   // Reads in blocks of 65536 bytes and tests the size between blocks, so the text may pass the
   // limit by up to one block. With a limit of 100, a 200000 byte file stops after the first full
   // block, and the caller sees a size above 100.
   while ((int64_t)out.size() <= limit && (n = fread(buffer, 1, sizeof buffer, f)) > 0) {
      out.append(buffer, n);
   }
   // A read of zero bytes means end of file or an error; only the stream tells which, so it is
   // asked before being closed.
   bool ok = !ferror(f);
   fclose(f);
   return ok;
}

/* Opens a record over text, from a file or a caller: the one way in. */
OmnelError
OpenText(const char *name, const char *text, int32_t length, MorwickFile **file,
         int32_t *handleType)
{
   /* A NUL is no XML character, and a value holding one could not be written
    * back as it was read. */
   if (memchr(text, '\0', (size_t)length) != nullptr) {
      // Refused before a record exists, so there is nothing to release on this path.
      return OMNEL_E_INVALID_XML;
   }
   MorwickFile *record = MorwickFileAlloc();
   record->path = name != nullptr ? UTIL_STRDUP(name) : nullptr;
   zel::IO::Reader *reader = zel::IO::CreateStringReader(text, length);
   OmnelError result = LoadInto(record, reader);
   // LoadInto turns the class library's exceptions into a result, so the reader is deleted whether
   // or not the load succeeded.
   delete reader;
   return FinishOpen(record, result, file, handleType);
}

/* Runs a model operation, turning the class library's exceptions into
 * OMNEL_E_INVALID_XML. */
template <typename F>
OmnelError
Guarded(F body)
{
   // Exceptions of this library are thrown as pointers and must be deleted by whoever catches
   // them. Other exception types are not caught here.
   try {
      return body();
   } catch (zel::Throwable *e) {
      delete e;
      return OMNEL_E_INVALID_XML;
   }
}

/* Guarded, with the parent the group argument names. */
template <typename F>
OmnelError
InParent(MorwickFile *file, MorwickGroup *group, F body)
{
   // The parent is looked up inside the guard, because reading the group's type attribute goes
   // through the class library too. The body runs only when that lookup succeeded.
   return Guarded([&] {
      ElementNode *parent;
      OmnelError error = ParentOf(file, group, &parent);
      return error != OMNEL_OK ? error : body(parent);
   });
}

} // namespace

// The zeroed record can be passed to MorwickFile_Release at any stage of being filled, since a
// null path and a null document are both accepted there. The one reference belongs to the caller.
MorwickFile *
MorwickFileAlloc(void)
{
   MorwickFile *file = static_cast<MorwickFile *>(UtilSafeCalloc0(1, sizeof(MorwickFile), __FILE__, __LINE__));
   file->refCount = 1;
   return file;
}

OmnelError
MorwickFile_Open(const char *path, MorwickFile **file, int32_t *handleType)
{
   if (path == nullptr || file == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   *file = nullptr;
   if (!File_Exists(path)) {
      return OMNEL_E_FILE_NOT_FOUND;
   }
   std::string text;
   OmnelError error = MorwickFileReadText(path, text);
   if (error != OMNEL_OK) {
      return error;
   }
   return OpenText(path, text.data(), (int32_t)text.size(), file, handleType);
}

// Use the text only on OMNEL_OK: it is cleared at the start, but a read that fails midway or an
// oversized file leaves what was read so far.
OmnelError
MorwickFileReadText(const char *path, std::string &text)
{
   text.clear();
   if (path == nullptr || !File_Exists(path)) {
      return OMNEL_E_FILE_NOT_FOUND;
   }
   if (!ReadWhole(path, MaxSize(), text)) {
      // Saved before Warning runs, as a later call may change errno.
      int cause = errno;
      Warning("MORWICK: cannot read %s: %s\n", path, strerror(cause));
      return cause == EACCES || cause == EPERM ? OMNEL_E_FILE_ACCESS_ERROR : OMNEL_E_FILE_ERROR;
   }
   // An oversized file answers the same code as malformed XML; the warning is what tells the two
   // apart.
   if ((int64_t)text.size() > MaxSize()) {
      Warning("MORWICK: %s is larger than %s allows\n", path, kMaxSizeKey);
      return OMNEL_E_INVALID_XML;
   }
   return OMNEL_OK;
}

OmnelError
MorwickFile_OpenFromText(const char *name, const char *text, int32_t length, MorwickFile **file,
                         int32_t *handleType)
{
   // The length is explicit, so the text needs no terminator; a zero or negative length is
   // refused.
   if (text == nullptr || length < 1 || file == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   *file = nullptr;
   if (length > MaxSize()) {
      return OMNEL_E_INVALID_XML;
   }
   return OpenText(name, text, length, file, handleType);
}

OmnelError
MorwickFile_Create(const char *path, int32_t handleType, MorwickFile **file)
{
   if (file == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   *file = nullptr;
   // A null path makes a record that exists in memory only. With a path, an existing file is never
   // replaced, and the new file is made before the record, so a failure there leaves no record to
   // free.
   if (path != nullptr) {
      if (File_Exists(path)) {
         return OMNEL_E_FILE_ALREADY_EXISTS;
      }
      OmnelError error = MorwickFileCreateEmpty(path);
      if (error != OMNEL_OK) {
         return error;
      }
   }
   MorwickFile *record = MorwickFileAlloc();
   record->path = path != nullptr ? UTIL_STRDUP(path) : nullptr;
   record->version = 1;
   // The type is kept in the record alone; no type element is added to the tree. ReadHeader
   // refuses a tree without one, so the caller has to add it before the saved text can be opened
   // again.
   record->handleType = handleType;
   record->document = zel::NodeLib::CreateDocument(GetNodeType(zel::NodeLib::kDocument));
   record->root = NewElement("Morwick");
   String one(String::Borrowed, "1");
   record->root->SetAttribute(String(String::Borrowed, "version"), one);
   record->document->LinkLast(record->root);
   *file = record;
   return OMNEL_OK;
}

void
MorwickFile_AddRef(MorwickFile *file)
{
   if (file != nullptr) {
      file->refCount++;
   }
}

void
MorwickFile_Release(MorwickFile *file)
{
   // Null returns before the count is touched. When the last reference goes, so does the tree, and
   // with it every group pointer obtained from this record.
   if (file == nullptr || --file->refCount > 0) {
      return;
   }
   free(file->path);
   if (file->document != nullptr) {
      file->document->ReleaseTree();
   }
   free(file);
}

/* Values. */

static OmnelError
FindValue(MorwickFile *file, MorwickGroup *group, const char *name, int32_t index,
          const char *kind, std::string &value)
{
   // Does not catch exceptions itself; both getters call it inside Guarded. The value is set only
   // on OMNEL_OK.
   ElementNode *parent;
   OmnelError error = ParentOf(file, group, &parent);
   if (error != OMNEL_OK) {
      return error;
   }
   ElementNode *element;
   error = FindNth(parent, name, index, kind, &element);
   if (error != OMNEL_OK) {
      return error;
   }
   value = ReadValue(element);
   return OMNEL_OK;
}

OmnelError
MorwickFile_GetString(MorwickFile *file, MorwickGroup *group, const char *name, int32_t index,
                      char **text)
{
   if (file == nullptr) {
      return OMNEL_E_FAIL;
   }
   // Answers OMNEL_OK without any lookup, so a call with a null text does not tell whether the
   // value exists.
   if (text == nullptr) {
      return OMNEL_OK;
   }
   *text = nullptr;
   return Guarded([&] {
      std::string value;
      OmnelError error = FindValue(file, group, name, index, "string", value);
      if (error == OMNEL_OK) {
         *text = UTIL_STRDUP(value.c_str());
      }
      return error;
   });
}

OmnelError
MorwickFile_GetInteger(MorwickFile *file, MorwickGroup *group, const char *name, int32_t index,
                       int32_t *out)
{
   if (file == nullptr) {
      return OMNEL_E_FAIL;
   }
   // Unlike in MorwickFile_GetString, a null output still runs the lookup and the parse, so such a
   // call checks that a valid integer is there.
   if (out != nullptr) {
      *out = 0;
   }
   return Guarded([&] {
      std::string value;
      OmnelError error = FindValue(file, group, name, index, "integer", value);
      if (error != OMNEL_OK) {
         return error;
      }
      /* As "%d" reads: leading white space, a sign, digits, anything after
       * ignored; but a value past 32 bits is refused, not wrapped. */
      const char *p = value.c_str();
      while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
         p++;
      }
      bool negative = *p == '-';
      if (*p == '-' || *p == '+') {
         p++;
      }
      // Covers an empty value and a sign with nothing after it. "12abc" passes and reads as 12.
      if (*p < '0' || *p > '9') {
         return OMNEL_E_INVALID_XML;
      }
      int64_t number = 0;
      for (; *p >= '0' && *p <= '9'; p++) {
         number = number * 10 + (*p - '0');
         // One more than INT32_MAX is let through so that "-2147483648" can still be negated into
         // range; the same digits without the minus sign are refused after the loop. Stopping here
         // also keeps the 64-bit number from overflowing.
         if (number > (int64_t)INT32_MAX + 1) {
            return OMNEL_E_INVALID_XML;
         }
      }
      number = negative ? -number : number;
      if (number > INT32_MAX || number < INT32_MIN) {
         return OMNEL_E_INVALID_XML;
      }
      if (out != nullptr) {
         *out = (int32_t)number;
      }
      return OMNEL_OK;
   });
}

// Puts each appended element on its own line, reusing a break that is already last. Adding a and
// then b to an empty parent gives break, a, break, b; no break follows the last element.
static void
AppendWithBreak(ElementNode *parent, ElementNode *element)
{
   if (!IsLineBreak(parent->GetLastChild())) {
      parent->AppendChild(NewLineBreak());
   }
   parent->AppendChild(element);
}

static OmnelError
SetValue(MorwickFile *file, MorwickGroup *group, const char *name, int32_t index,
         const char *kind, const char *text)
{
   if (file == nullptr) {
      return OMNEL_E_FAIL;
   }
   if (!ValidName(name) || text == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   return InParent(file, group, [&](ElementNode *parent) {
      OmnelError error = OMNEL_OK;
      std::string value(text);
      // A negative index always appends. Otherwise an existing element is overwritten, and an
      // index past the end appends one element without filling the gap: with two elements, index 5
      // creates the third, which is then found at index 2.
      if (index >= 0) {
         ElementNode *element;
         error = FindNth(parent, name, index, kind, &element);
         // An element of another type is left untouched and nothing is appended beside it. The
         // only other error FindNth gives is not found, which falls through to the append.
         if (error == OMNEL_E_TYPE_MISMATCH) {
            return error;
         }
         if (error == OMNEL_OK) {
            // Only the content changes; an element that had no type attribute stays untyped.
            StoreValue(element, value);
            return OMNEL_OK;
         }
      }
      ElementNode *element = NewElement(name);
      AppendWithBreak(parent, element);
      String type(String::Borrowed, kind);
      element->SetAttribute(String(String::Borrowed, "type"), type);
      StoreValue(element, value);
      return OMNEL_OK;
   });
}

OmnelError
MorwickFile_SetString(MorwickFile *file, MorwickGroup *group, const char *name, int32_t index,
                      const char *text)
{
   return SetValue(file, group, name, index, "string", text);
}

OmnelError
MorwickFile_SetInteger(MorwickFile *file, MorwickGroup *group, const char *name, int32_t index,
                       int32_t value)
{
   // The longest value, "-2147483648", needs 12 bytes with its terminator.
   char text[256];
   Str_Snprintf(text, sizeof text, "%d", value);
   return SetValue(file, group, name, index, "integer", text);
}

/* Groups. */

OmnelError
MorwickFile_GetGroup(MorwickFile *file, MorwickGroup *group, const char *name, int32_t index,
                     MorwickGroup **out)
{
   if (file == nullptr) {
      return OMNEL_E_FAIL;
   }
   if (out != nullptr) {
      *out = nullptr;
   }
   ElementNode *parent;
   OmnelError error = ParentOf(file, group, &parent);
   if (error != OMNEL_OK) {
      return error;
   }
   ElementNode *found;
   error = FindNth(parent, name, index, "group", &found);
   // The output may be null, in which case the result alone tells whether the group exists.
   if (error == OMNEL_OK && out != nullptr) {
      *out = found;
   }
   return error;
}

OmnelError
MorwickFile_AddGroup(MorwickFile *file, MorwickGroup *group, const char *name, int32_t index,
                     MorwickGroup **out)
{
   if (file == nullptr) {
      return OMNEL_E_FAIL;
   }
   if (out != nullptr) {
      *out = nullptr;
   }
   if (!ValidName(name)) {
      return OMNEL_E_INVALID_ARG;
   }
   return InParent(file, group, [&](ElementNode *parent) {
      OmnelError error = OMNEL_OK;
      ElementNode *element;
      // A negative index appends. Otherwise the new group goes in front of the element now at that
      // index and takes its place: with two of the name and index 1, the old second becomes index
      // 2. An index equal to the count is not found, and nothing is added.
      if (index < 0) {
         element = NewElement(name);
         AppendWithBreak(parent, element);
      } else {
         ElementNode *before;
         // The kind is not checked, so a value of the same name can mark the position too.
         error = FindNth(parent, name, index, nullptr, &before);
         if (error != OMNEL_OK) {
            return error;
         }
         if (!IsLineBreak(before->GetPreviousSibling())) {
            parent->InsertBefore(NewLineBreak(), before);
         }
         element = NewElement(name);
         parent->InsertBefore(element, before);
      }
      if (out != nullptr) {
         *out = element;
      }
      return OMNEL_OK;
   });
}

// Only a missing element leads to a new one. If the first element of that name is typed as
// something other than a group, the mismatch is returned and the tree stays unchanged.
OmnelError
MorwickFile_GetOrAddGroup(MorwickFile *file, MorwickGroup *group, const char *name,
                          MorwickGroup **out)
{
   OmnelError error = MorwickFile_GetGroup(file, group, name, 0, out);
   if (error == OMNEL_E_NOT_FOUND) {
      error = MorwickFile_AddGroup(file, group, name, -1, out);
   }
   return error;
}

// Counts by name whatever the type, just as FindNth does, so the indices from 0 to the count less
// one all name an element. An unusable group also answers 0, the same as no match.
int32_t
MorwickFile_Count(MorwickFile *file, MorwickGroup *group, const char *name)
{
   if (file == nullptr || name == nullptr) {
      return 0;
   }
   ElementNode *parent;
   if (ParentOf(file, group, &parent) != OMNEL_OK) {
      return 0;
   }
   int32_t count = 0;
   for (ElementNode *c = parent->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      if (IsElement(c) && NameIs(c, name)) {
         count++;
      }
   }
   return count;
}

/* Cuts the line breaks around an element down to one (the first after
 * it, else the nearest before it), then removes and frees the element. */
static void
RemoveElement(ElementNode *parent, ElementNode *element)
{
   ElementNode *kept = IsLineBreak(element->GetNextSibling()) ? element->GetNextSibling() : nullptr;
   for (ElementNode *p = element->GetPreviousSibling(); IsLineBreak(p);) {
      // The neighbour is fetched before the node may be freed. With break, break, element, break,
      // break, the first one after the element is kept and the other three go.
      ElementNode *previous = p->GetPreviousSibling();
      if (kept == nullptr) {
         kept = p;
      } else {
         parent->RemoveChild(p)->ReleaseTree();
      }
      p = previous;
   }
   for (ElementNode *n = element->GetNextSibling(); IsLineBreak(n);) {
      ElementNode *next = n->GetNextSibling();
      if (n != kept) {
         parent->RemoveChild(n)->ReleaseTree();
      }
      n = next;
   }
   // The element goes last, because both loops start from its siblings.
   parent->RemoveChild(element)->ReleaseTree();
}

// Removes a value or a group alike. Later elements of the name move down by one index, and group
// pointers to the removed element or into it must not be used again.
OmnelError
MorwickFile_RemoveAt(MorwickFile *file, MorwickGroup *group, const char *name, int32_t index)
{
   if (file == nullptr) {
      return OMNEL_E_FAIL;
   }
   return InParent(file, group, [&](ElementNode *parent) {
      ElementNode *element;
      OmnelError error = FindNth(parent, name, index, nullptr, &element);
      if (error == OMNEL_OK) {
         RemoveElement(parent, element);
      }
      return error;
   });
}

OmnelError
MorwickFile_RemoveAll(MorwickFile *file, MorwickGroup *group, const char *name)
{
   if (file == nullptr) {
      return OMNEL_E_FAIL;
   }
   return InParent(file, group, [&](ElementNode *parent) {
      ElementNode *element;
      // Index 0 is asked for each time because the remaining elements move down after a removal.
      // Finding none at all is still OMNEL_OK.
      while (FindNth(parent, name, 0, nullptr, &element) == OMNEL_OK) {
         RemoveElement(parent, element);
      }
      return OMNEL_OK;
   });
}

OmnelError
MorwickFile_CopyFrom(MorwickFile *target, MorwickFile *source)
{
   if (target == nullptr || source == nullptr || source->document == nullptr) {
      return OMNEL_E_FAIL;
   }
   return Guarded([&] {
      // The copy is made and its root found before the target changes, so a failure leaves the
      // target as it was. It also lets a record be copied onto itself.
      ElementNode *copy = zel::NodeLib::AsElement(source->document->DeepClone());
      ElementNode *root = FindRoot(copy);
      if (root == nullptr) {
         copy->ReleaseTree();
         return OMNEL_E_INVALID_XML;
      }
      if (target->document != nullptr) {
         // Group pointers into the target's old tree end here and must be fetched anew. The target
         // keeps its own path and reference count.
         target->document->ReleaseTree();
      }
      target->document = copy;
      target->root = root;
      target->handleType = source->handleType;
      return OMNEL_OK;
   });
}

// The string belongs to the record: the caller must not free it or use it after the last release.
// A record made without a path answers null.
const char *
MorwickFile_GetPath(MorwickFile *file)
{
   return file != nullptr ? file->path : nullptr;
}

// The node belongs to the record's tree, and MorwickFile_CopyFrom replaces it.
MorwickGroup *
MorwickFile_GetRoot(MorwickFile *file)
{
   return file != nullptr ? file->root : nullptr;
}

bool
MorwickFile_LookupValue(const char *name, const MorwickFileNameValue *table, int32_t *value)
{
   if (name == nullptr || table == nullptr) {
      return false;
   }
   // A row with a null name ends the table. Names match without regard to case, the first match
   // wins, and the output is left alone when none does.
   for (; table->name != nullptr; table++) {
      if (strcasecmp(table->name, name) == 0) {
         if (value != nullptr) {
            *value = table->value;
         }
         return true;
      }
   }
   return false;
}

bool
MorwickFile_LookupName(int32_t value, const MorwickFileNameValue *table, char **name)
{
   if (table == nullptr) {
      return false;
   }
   // If several names share a value, the first row gives the answer. The name handed out is a
   // fresh copy for the caller to free, and it is not set when nothing matches.
   for (; table->name != nullptr; table++) {
      if (table->value == value) {
         if (name != nullptr) {
            *name = UTIL_STRDUP(table->name);
         }
         return true;
      }
   }
   return false;
}
