/*
 * xmlTestUtil.h --
 *
 *    Helpers of the document model's and the loader's tests: loading a text
 *    with a fresh node factory, writing a node to a std::string, and a
 *    compact dump of a tree that shows each node's kind:
 *      E:name{attr=value}(children)  element      T"text"   text
 *      C"text" comment   D"text" CDATA    R:digits=char  character reference
 *      N:name entity reference   P:target{...}   processing instruction
 *      DT(name,public,system)    declaration     S"text"   static text
 */
#pragma once

#include <string>

#include "classlib/IO/stringReaderImpl.h"
#include "classlib/IO/stringWriter.h"
#include "classlib/NodeLib/node.h"
#include "classlib/NodeLib/nodeType.h"
#include "classlib/StringLib/stringMap.h"
#include "classlib/XMLParseLib/loader.h"

namespace xmltest {

using namespace zel;
using namespace zel::NodeLib;

// Copies by length, so a zero byte inside the text is kept. A String without data must have length
// 0, because the empty literal used in its place has no further characters to read.
inline std::string
Str(const String &s)
{
   return std::string(s.GetData() != nullptr ? s.GetData() : "", (size_t)s.GetLength());
}

inline std::string
Written(const Node *node, bool pretty = false)
{
   IO::StringWriter *writer = IO::CreateStringWriter();
   WriteNode(writer, node, pretty);
   String text;
   // The text is asked for as a copy because it is still needed after the writer is deleted on the
   // next line.
   writer->GetString(String::Copy, text);
   delete writer;
   return Str(text);
}

// Gives an empty string when the node offers no iterator, and {} when there is one without
// entries. The entries come in the map's own order, so callers must not count on a fixed one. The
// iterator belongs to this function and is deleted here.
inline std::string
Attributes(const Node *node)
{
   StringLib::_StringMapIterator *it = nullptr;
   if (!node->GetAttributes(&it)) {
      return "";
   }
   std::string out = "{";
   String key;
   char *value;
   bool first = true;
   while (it->Next(key, &value)) {
      out += (first ? "" : ",") + Str(key) + "=" + value;
      first = false;
   }
   delete it;
   return out + "}";
}

// Picks the form by the name of the node's type. It calls itself for each child, so it suits small
// trees, not very deep ones.
inline std::string
Dump(const ElementNode *node)
{
   std::string kind = Str(node->GetType()->GetName());
   String value;
   node->GetValue(value);
   std::string children;
   for (const ElementNode *c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      children += Dump(c);
   }
   if (kind == "Element") {
      std::string name = node->GetPrefix() ? std::string(node->GetPrefix()) + ":" : "";
      name += node->GetLocalName() ? node->GetLocalName() : "";
      return "E:" + name + Attributes(node) + (children.empty() ? "" : "(" + children + ")");
   }
   if (kind == "TextNode") {
      return "T\"" + Str(value) + "\"";
   }
   if (kind == "StaticTextNode") {
      return "S\"" + Str(value) + "\"";
   }
   if (kind == "CommentNode") {
      return "C\"" + Str(value) + "\"";
   }
   if (kind == "CDataNode") {
      return "D\"" + Str(value) + "\"";
   }
   if (kind == "CharRefNode") {
      String c;
      // The character that the reference stands for is read from its first child, which therefore
      // has to exist.
      node->GetFirstChild()->GetValue(c);
      return "R:" + Str(value) + "=" + Str(c);
   }
   if (kind == "EntityRefNode") {
      return "N:" + Str(value);
   }
   if (kind == "ProcessingInstruction") {
      return "P:" + Str(value) + Attributes(node);
   }
   if (kind == "Declaration") {
      std::string parts;
      for (const ElementNode *c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
         String v;
         c->GetValue(v);
         // An empty part still gets its comma after a filled one: root, an empty public part and
         // r.dtd give DT(root,,r.dtd).
         parts += (parts.empty() ? "" : ",") + Str(v);
      }
      return "DT(" + parts + ")";
   }
   // Types without a form of their own show their type name and their children.
   return kind + "(" + children + ")";
}

/* The document's children dumped, or the thrown exception as
 * "!Class:message". */
struct LoadResult {
   ElementNode *document = nullptr;
   std::string dump;
};

inline ElementNode *
LoadDocument(const std::string &text, bool strict = true, bool keepBreaks = true)
{
   IO::Reader *reader = IO::CreateStringReader(text.data(), (int32_t)text.size());
   ElementNode *document = nullptr;
   try {
      // The loader can throw, so the reader is deleted on both ways out and the same exception is
      // passed on unchanged.
      document = AsElement(XMLParseLib::LoadDocument(reader, strict, keepBreaks));
   } catch (...) {
      delete reader;
      throw;
   }
   delete reader;
   return document;
}

// Joins the children's dumps without a separator and leaves out the document node itself.
inline std::string
DumpChildren(const ElementNode *document)
{
   std::string out;
   for (const ElementNode *c = document->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      out += Dump(c);
   }
   return out;
}

} // namespace xmltest
