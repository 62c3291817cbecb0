/*
 * Turns nodes into XML text and into paths, with behaviour chosen by each node's type object.
 * WriteNode dispatches to the type's Write; ElementType walks nested elements in a loop and hands
 * other nodes to their own types, while a document writes just its children. GetPaths resets a
 * pair of writers kept per thread, and the type then fills both with the steps from the top
 * ancestor down. The shared type objects live in one registry, built before main and deleted at
 * exit. Escaping of text is a separate pass at the end that copies unchanged runs whole.
 */
#include "classlib/NodeLib/nodeType.h"

#include <vector>

#include "classlib/IO/files.h"
#include "classlib/IO/ioExceptions.h"
#include "classlib/IO/stringWriter.h"
#include "classlib/NodeLib/stringNode.h"
#include "classlib/StringLib/stringLib.h"
#include "classlib/StringLib/stringMap.h"
#include "classlib/SystemEventLib/logger.h"
#include "classlib/ThreadLib/threadLocal.h"

namespace zel {
namespace NodeLib {

static void
Put(IO::Writer *writer, const char *text, int32_t length)
{
   writer->Write(text, length);
}

// The sizeof drops the terminating zero, so "</" gives 3 - 1 = 2 bytes. It works for string
// literals only; a char pointer would yield the size of the pointer.
#define PUT(writer, literal) Put((writer), (literal), sizeof(literal) - 1)

static void
PutText(IO::Writer *writer, const char *text)
{
   if (text != nullptr) {
      Put(writer, text, StringLib::Length(text));
   }
}

/* Attribute values and identifiers go between double quotes unless they
 * hold one; they are written unchanged. */
static void
PutQuoted(IO::Writer *writer, const char *text, int32_t length)
{
   bool hasDouble = false;
   for (int32_t i = 0; i < length; i++) {
      if (text[i] == '"') {
         hasDouble = true;
         break;
      }
   }
   const char *quote = hasDouble ? "'" : "\"";
   Put(writer, quote, 1);
   Put(writer, text, length);
   Put(writer, quote, 1);
}

static void
PutAttributes(IO::Writer *writer, const Node *node)
{
   StringLib::_StringMapIterator *it = nullptr;
   if (!node->GetAttributes(&it)) {
      return;
   }
   String key;
   char *value;
   // Values come as zero-terminated text, so their length is measured here, while keys carry their
   // own.
   while (it->Next(key, &value)) {
      PUT(writer, " ");
      Put(writer, key.GetData(), key.GetLength());
      PUT(writer, "=");
      PutQuoted(writer, value, StringLib::Length(value));
   }
   delete it;
}

// The name is borrowed, not copied, and must outlive the type; the registry passes literals.
SimpleNodeType::SimpleNodeType(const char *name)
   : mName(String::Borrowed, name)
{
}

void
SimpleNodeType::ToString(String &out) const
{
   StringLib::IdentityString(out, this, "SimpleNodeType");
}

// A null result marks a node as unnamed: it then matches no name search, adds no path step and
// gets no tags.
const char *
SimpleNodeType::GetNodeName(const Node *node) const
{
   return node->GetLocalName();
}

void
SimpleNodeType::Write(IO::Writer *writer, const Node *node, bool pretty) const
{
   node->WriteText(writer, pretty);
}

/* The steps of the node's named ancestors and its own, top first, each
 * through its own type.  The chain is collected first so that a deep tree
 * costs no stack. */
static bool
AppendChainPath(IO::Writer **pair, const ElementNode *target)
{
   std::vector<const ElementNode *> chain;
   for (const ElementNode *n = target; n != nullptr; n = n->GetParent()) {
      chain.push_back(n);
   }
   bool wrote = false;
   for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      // Unnamed ancestors, and types not derived from SimpleNodeType, are skipped before the
      // separator is written, so they leave no stray "/".
      const SimpleNodeType *type = dynamic_cast<const SimpleNodeType *>((*it)->GetType());
      if (type == nullptr || type->GetNodeName(*it) == nullptr) {
         continue;
      }
      if (wrote) {
         Put(pair[0], "/", 1);
         // The second path may have omitted the steps so far, and must not begin with "/": if only
         // the top step of a/b/c is omitted, it becomes "b/c". The cast requires pair[1] to be a
         // StringWriter, as GetPaths supplies.
         if (static_cast<IO::StringWriter *>(pair[1])->GetLength() != 0) {
            Put(pair[1], "/", 1);
         }
      }
      // The call stands before the "||" on purpose: with the operands swapped, no step after the
      // first would be written.
      wrote = type->WritePathStep(pair, *it) || wrote;
   }
   return wrote;
}

bool
SimpleNodeType::AppendPath(IO::Writer **pair, const Node *node) const
{
   return AppendChainPath(pair, const_cast<Node *>(node)->AsElementNode());
}

bool
SimpleNodeType::WritePathStep(IO::Writer **pair, const Node *node) const
{
   const char *name = GetNodeName(node);
   if (name == nullptr) {
      return false;
   }
   const ElementNode *element = const_cast<Node *>(node)->AsElementNode();
   String nameText(String::Borrowed, name);
   int32_t index = 0;
   // Counting stops at the first sibling with another name. Among the siblings b, a, a the first a
   // has index 0 but a like-named successor, giving "a[0]"; the second gives "a[1]"; b stays plain
   // "b".
   for (const ElementNode *p = element->GetPreviousSibling(); p != nullptr && NameEquals(p, nameText);
        p = p->GetPreviousSibling()) {
      index++;
   }
   bool indexed = index > 0 || (element->GetNextSibling() != nullptr &&
                                NameEquals(element->GetNextSibling(), nameText));
   String step;
   if (indexed) {
      String number;
      StringLib::FromInt(number, index);
      String open;
      StringLib::Concat(nameText, "[", open);
      String withNumber;
      StringLib::Concat(open, number, withNumber);
      StringLib::Concat(withNumber, "]", step);
   } else {
      step.Assign(String::Borrowed, nameText);
   }
   Put(pair[0], step.GetData(), step.GetLength());
   if (!OmitsFromSecondPath(pair[1], node)) {
      Put(pair[1], step.GetData(), step.GetLength());
   }
   return true;
}

// Hook for derived types. Unless a type overrides it, its step goes into both paths.
bool
SimpleNodeType::OmitsFromSecondPath(IO::Writer *, const Node *) const
{
   return false;
}

Node *
SimpleNodeType::CreateNode()
{
   return ElementNode::Create(this);
}

Node *
SimpleNodeType::CreateStringNode(const String &text)
{
   // The qualifier is needed: the bare name would find this one-argument member instead of the
   // namespace's function.
   return NodeLib::CreateStringNode(this, text);
}

void
CDataType::Write(IO::Writer *writer, const Node *node, bool) const
{
   PUT(writer, "<![CDATA[");
   node->WriteValue(writer);
   PUT(writer, "]]>");
}

/*
 * The digits are kept as written, without the "x" of a hexadecimal
 * reference; the character child tells which form they were.  Written back
 * in the decimal form when that reads as the same character, otherwise in
 * the hexadecimal form, so that what was loaded loads again unchanged.
 */
static bool
ReadsAsDecimal(const Node *node)
{
   const ElementNode *element = const_cast<Node *>(node)->AsElementNode();
   const ElementNode *character = element->GetFirstChild();
   // Without a one-byte character child there is nothing to compare with, so the decimal form is
   // used.
   if (character == nullptr || character->GetValueLength() != 1) {
      return true;
   }
   const char *digits = element->GetValueData();
   uint32_t value = 0;
   for (int32_t i = 0; i < element->GetValueLength(); i++) {
      if (digits[i] < '0' || digits[i] > '9') {
         return false;
      }
      // Only the low byte is kept, which is all the comparison needs, and no run of digits can
      // overflow: the largest intermediate value is 255 * 10 + 9.
      value = (value * 10 + static_cast<uint32_t>(digits[i] - '0')) & 0xff;
   }
   // With digits "41" and the child "A" (65), 41 differs from 65 and the reference is written as
   // "&#x41;". With the child ")" (41) it is written as "&#41;".
   return value == static_cast<unsigned char>(character->GetValueData()[0]);
}

void
CharRefType::Write(IO::Writer *writer, const Node *node, bool pretty) const
{
   if (ReadsAsDecimal(node)) {
      PUT(writer, "&#");
   } else {
      PUT(writer, "&#x");
   }
   node->WriteText(writer, pretty);
   PUT(writer, ";");
}

void
EntityRefType::Write(IO::Writer *writer, const Node *node, bool pretty) const
{
   PUT(writer, "&");
   node->WriteText(writer, pretty);
   PUT(writer, ";");
}

void
CommentType::Write(IO::Writer *writer, const Node *node, bool pretty) const
{
   PUT(writer, "<!--");
   if (pretty) {
      PUT(writer, "\n");
   }
   node->WriteValue(writer);
   if (pretty) {
      PUT(writer, "\n");
   }
   PUT(writer, "-->");
}

void
ProcessingInstType::Write(IO::Writer *writer, const Node *node, bool pretty) const
{
   PUT(writer, "<?");
   node->WriteText(writer, pretty);
   PutAttributes(writer, node);
   PUT(writer, " ?>");
}

// A document has no markup of its own.
void
DocumentType::Write(IO::Writer *writer, const Node *node, bool pretty) const
{
   WriteChildren(writer, node, pretty);
}

// The children are read by position: root name, public identifier, system identifier. Missing ones
// count as empty. An empty public identifier selects the SYSTEM form, so "note", "", "note.dtd"
// gives <!DOCTYPE note SYSTEM "note.dtd">.
void
DeclarationType::Write(IO::Writer *writer, const Node *node, bool pretty) const
{
   const ElementNode *root = const_cast<Node *>(node)->AsElementNode()->GetFirstChild();
   const ElementNode *publicId = root ? root->GetNextSibling() : nullptr;
   const ElementNode *systemId = publicId ? publicId->GetNextSibling() : nullptr;
   PUT(writer, "<!DOCTYPE ");
   if (root != nullptr) {
      root->WriteText(writer, pretty);
   }
   String systemText;
   if (systemId != nullptr) {
      systemId->GetValue(systemText);
   }
   String publicText;
   if (publicId != nullptr) {
      publicId->GetValue(publicText);
   }
   if (!publicText.IsEmpty()) {
      PUT(writer, " PUBLIC");
      if (pretty) {
         PUT(writer, "\n");
      }
      PUT(writer, "    ");
      PutQuoted(writer, publicText.GetData(), publicText.GetLength());
      if (pretty) {
         PUT(writer, "\n");
      }
      PUT(writer, "    ");
      // The PUBLIC form takes two literals, so the system identifier is written even when it is
      // empty.
      PutQuoted(writer, systemText.GetData(), systemText.GetLength());
   } else {
      PUT(writer, " SYSTEM ");
      PutQuoted(writer, systemText.GetData(), systemText.GetLength());
   }
   if (pretty) {
      PUT(writer, "\n");
   }
   PUT(writer, ">");
}

/*
 * Elements are written with an explicit stack of open elements, so a deep
 * tree costs no process stack; every other node is written through its
 * own type.
 */
static void
WriteStartTag(IO::Writer *writer, const ElementNode *element, const NodeType *type,
              const char *name, bool pretty)
{
   PUT(writer, "<");
   if (element->GetPrefix() != nullptr) {
      PutText(writer, element->GetPrefix());
      PUT(writer, ":");
   }
   PutText(writer, name);
   if (type->WritesTypeAttribute()) {
      PUT(writer, " xsi:type=\"");
      Put(writer, type->GetName().GetData(), type->GetName().GetLength());
      PUT(writer, "\"");
   }
   PutAttributes(writer, element);
   // A childless element is complete here. ElementType::Write tests the same condition before
   // descending, so no end tag follows; the two tests must stay in agreement.
   if (element->GetFirstChild() == nullptr) {
      PUT(writer, "/>");
      return;
   }
   if (pretty) {
      PUT(writer, "\n");
   }
   PUT(writer, ">");
}

static void
WriteEndTag(IO::Writer *writer, const ElementNode *element, const char *name, bool pretty)
{
   PUT(writer, "</");
   if (element->GetPrefix() != nullptr) {
      PutText(writer, element->GetPrefix());
      PUT(writer, ":");
   }
   PutText(writer, name);
   // XML allows white space before the ">" of an end tag, so this line break adds no text to the
   // content.
   if (pretty) {
      PUT(writer, "\n");
   }
   PUT(writer, ">");
}

// Depth first, with parent links serving as the stack. For <a><b/><c>x</c></a> it writes <a>, goes
// down to b, moves on to c, goes down to x, then climbs, writing </c> and </a>, and stops at the
// top.
void
ElementType::Write(IO::Writer *writer, const Node *node, bool pretty) const
{
   const ElementNode *top = const_cast<Node *>(node)->AsElementNode();
   const ElementNode *current = top;
   for (;;) {
      const NodeType *type = current->GetType();
      const char *name = type->GetNodeName(current);
      bool descend = false;
      // Other types write their whole subtree themselves, so the walk must not descend into them.
      // Types derived from ElementType are handled in this loop, and their own Write is not called
      // for nested nodes.
      if (dynamic_cast<const ElementType *>(type) == nullptr) {
         type->Write(writer, current, pretty);
      } else if (name == nullptr) {
         // An unnamed element contributes only its children; the closing loop checks the name
         // again so that it gets no end tag either.
         descend = current->GetFirstChild() != nullptr;
      } else {
         WriteStartTag(writer, current, type, name, pretty);
         descend = current->GetFirstChild() != nullptr;
      }
      if (descend) {
         current = current->GetFirstChild();
         continue;
      }
      /* Close every element whose last child is done. */
      while (current != top && current->GetNextSibling() == nullptr) {
         // Each parent reached here was descended into earlier, so its start tag, if it has a
         // name, is already written.
         current = current->GetParent();
         const char *parentName = current->GetType()->GetNodeName(current);
         if (parentName != nullptr) {
            WriteEndTag(writer, current, parentName, pretty);
         }
      }
      // Tested before moving sideways, so siblings of the top node are never written.
      if (current == top) {
         return;
      }
      current = current->GetNextSibling();
   }
}

/* The registry. */

namespace {

// Owns the type objects. Each is stored under its enum value, which GetNodeType uses directly as
// the index, so a new enum value needs an entry here too; otherwise the destructor would delete an
// unset pointer.
struct Registry {
   NodeType *types[kNodeTypeCount];
   Registry()
   {
      types[kCDataNode] = new CDataType("CDataNode");
      types[kCharRefNode] = new CharRefType("CharRefNode");
      types[kCommentNode] = new CommentType("CommentNode");
      types[kDeclaration] = new DeclarationType("Declaration");
      types[kDocument] = new DocumentType("Document");
      types[kElement] = new ElementType("Element");
      types[kExternal] = new SimpleNodeType("External");
      types[kEntityRefNode] = new EntityRefType("EntityRefNode");
      types[kProcessingInstruction] = new ProcessingInstType("ProcessingInstruction");
      types[kStaticTextNode] = new SimpleNodeType("StaticTextNode");
      types[kTextNode] = new SimpleNodeType("TextNode");
   }
   ~Registry()
   {
      for (NodeType *type : types) {
         delete type;
      }
   }
};

Registry &
TheRegistry()
{
   // Being local to the function, the registry is built by whichever call comes first, even one
   // from another file's static initializer.
   static Registry registry;
   return registry;
}

/* Filled before main so that no thread races the first use. */
const bool gRegistryReady = (TheRegistry(), true);

} // namespace

NodeType *const *
NodeTypes()
{
   return TheRegistry().types;
}

// The index must be below kNodeTypeCount; that value is the size of the table, not a type.
NodeType *
GetNodeType(NodeTypeIndex index)
{
   return TheRegistry().types[index];
}

void
WriteNode(IO::Writer *writer, const Node *node, bool pretty)
{
   node->GetType()->Write(writer, node, pretty);
}

// Each child goes through its own type, in sibling order.
void
WriteChildren(IO::Writer *writer, const Node *node, bool pretty)
{
   for (const ElementNode *c = const_cast<Node *>(node)->AsElementNode()->GetFirstChild();
        c != nullptr; c = c->GetNextSibling()) {
      WriteNode(writer, c, pretty);
   }
}

void
NodeToString(const Node *node, String &out)
{
   IO::StringWriter *writer = IO::CreateStringWriter(32);
   try {
      WriteNode(writer, node, false);
      // The text has to be taken before the writer is deleted.
      writer->GetString(String::Owned, out);
   } catch (IO::IOException *e) {
      // The message is copied because the exception that supplies it is deleted next.
      out.Assign(String::Copy, e->GetMessage());
      delete e;
   } catch (...) {
      // Any other exception goes on to the caller once the writer is freed.
      delete writer;
      throw;
   }
   delete writer;
}

void
DumpNode(const Node *node)
{
   IO::Writer *out = IO::GetStandardOutput();
   WriteNode(out, node, true);
   PUT(out, "\n");
   // Flushed so that the dump does not wait in the output's buffer.
   out->Flush();
}

void
TraceNode(const Node *node)
{
   // Checked first, so the tree is not turned into text when level 5 is not logged.
   if (!SystemEventLib::LogAdmits(5)) {
      return;
   }
   String text;
   NodeToString(node, text);
   String withBreaks;
   StringLib::Concat("\n", text, withBreaks);
   String all;
   StringLib::Concat(withBreaks, "\n", all);
   SystemEventLib::LogAt(5, all);
}

/* Paths. */

namespace {

struct PathWriters {
   IO::StringWriter *pair[2];
};

// Cleanup function for the thread slot; it frees both writers and the pair that holds them.
void
DeletePathWriters(void *value)
{
   PathWriters *writers = static_cast<PathWriters *>(value);
   delete writers->pair[0];
   delete writers->pair[1];
   delete writers;
}

// One pair per thread, made on first use and kept for later calls, so threads can build paths at
// the same time without a lock.
PathWriters *
ThreadPathWriters()
{
   static ThreadLib::_ThreadLocal *slot = ThreadLib::CreateThreadLocal(DeletePathWriters);
   PathWriters *writers = static_cast<PathWriters *>(slot->Get());
   if (writers == nullptr) {
      writers = new PathWriters{{IO::CreateStringWriter(30), IO::CreateStringWriter(30)}};
      slot->Set(writers);
   }
   return writers;
}

} // namespace

void
GetPaths(const Node *node, String &path, String &secondPath)
{
   PathWriters *writers = ThreadPathWriters();
   // The writers still hold the previous call's paths and would otherwise be appended to.
   writers->pair[0]->Reset();
   writers->pair[1]->Reset();
   IO::Writer *pair[2] = {writers->pair[0], writers->pair[1]};
   const ElementNode *target = const_cast<Node *>(node)->AsElementNode();
   // Only one level is climbed. An unnamed node without a parent gets two empty paths.
   if (target->GetType()->GetNodeName(target) == nullptr) {
      target = target->GetParent();
   }
   if (target != nullptr) {
      target->GetType()->AppendPath(pair, target);
   }
   writers->pair[0]->GetString(String::Owned, path);
   writers->pair[1]->GetString(String::Owned, secondPath);
}

} // namespace NodeLib

namespace StringLib {

namespace {

struct EscapeRow {
   char c;
   const char *replacement;
   int32_t length;
};

// The row with a zero character ends the search. Each length counts the replacement without its
// terminating zero and has to match it, since it is passed straight to Write.
const EscapeRow kEscapes[] = {
   {'<', "&lt;", 4}, {'>', "&gt;", 4}, {'&', "&amp;", 5},
   {'\'', "&apos;", 6}, {'"', "&quot;", 6}, {0, nullptr, 0},
};

} // namespace

// Unchanged bytes are written in runs, with start marking the first byte not yet written. For
// "a<b" the "<" at 1 flushes "a", writes "&lt;" and sets start to 2; the final write adds "b".
void
WriteEscaped(IO::Writer *writer, const String &text)
{
   static const char kHex[] = "0123456789abcdef";
   const char *data = text.GetData();
   int32_t length = text.GetLength();
   int32_t start = 0;
   for (int32_t i = 0; i < length; i++) {
      // Taken as unsigned so that bytes from 128 up, as in UTF-8 text, do not become negative and
      // pass for control characters.
      unsigned char c = static_cast<unsigned char>(data[i]);
      const EscapeRow *row = kEscapes;
      while (row->c != 0 && static_cast<unsigned char>(row->c) != c) {
         row++;
      }
      // A zero byte stops at the table's end row, but counts as a control character and comes out
      // as "%00".
      bool control = c < 32 && c != 9 && c != 10 && c != 13;
      if (row->c == 0 && !control) {
         continue;
      }
      if (i > start) {
         writer->Write(data + start, i - start);
      }
      if (row->c != 0) {
         writer->Write(row->replacement, row->length);
      } else {
         // Two hexadecimal digits, high half first: byte 31 gives 1 and 15, written as "%1f".
         char code[3] = {'%', kHex[c >> 4], kHex[c & 15]};
         writer->Write(code, 3);
      }
      start = i + 1;
   }
   if (length > start) {
      writer->Write(data + start, length - start);
   }
}

void
Escape(const String &text, String &out)
{
   IO::StringWriter *writer = IO::CreateStringWriter(static_cast<int32_t>(text.GetLength() * 1.2));
   try {
      WriteEscaped(writer, text);
      writer->GetString(String::Owned, out);
   } catch (...) {
      // The writer is freed on failure as well, and the exception continues to the caller.
      delete writer;
      throw;
   }
   delete writer;
}

} // namespace StringLib
} // namespace zel
