/*
 * nodeType.h --
 *
 *    Node types: what a node is called, how it is written as XML text and
 *    how its position is spelled in a path, plus the registry of the
 *    library's eleven types (filled on first use, freed at exit) and the
 *    writing functions.
 *
 *    Writing: elements give "<", prefix ":" name, attributes in map order
 *    (double quotes unless the value holds one, values unchanged), then
 *    "/>" or ">" children "</" name ">"; pretty printing puts a line break
 *    just before the ">" of both tags and inside comments and declarations,
 *    never between elements.  Text nodes escape < > & ' " as named
 *    entities and bytes below 32 other than tab, LF and CR as "%xx".
 *
 *    Paths: steps "name" or "name[i]" from the top named ancestor, joined
 *    by "/"; i counts directly preceding same-named siblings, and a step
 *    carries it when it is above 0 or the next sibling has the same name.
 */
#pragma once

#include "classlib/NodeLib/node.h"

namespace zel {
namespace NodeLib {

class NodeType : public virtual Interface
{
public:
   virtual const String &GetName() const = 0;
   virtual bool WritesTypeAttribute() const = 0;
   virtual const char *GetNodeName(const Node *node) const = 0;
   virtual void Write(IO::Writer *writer, const Node *node, bool pretty) const = 0;
   virtual bool AppendPath(IO::Writer **pair, const Node *node) const = 0;
   virtual Node *CreateNode() = 0;
   virtual Node *CreateStringNode(const String &text) = 0;
};

class SimpleNodeType : public NodeType
{
public:
   explicit SimpleNodeType(const char *name);
   void ToString(String &out) const override;
   const String &GetName() const override { return mName; }
   bool WritesTypeAttribute() const override { return false; }
   const char *GetNodeName(const Node *node) const override;
   void Write(IO::Writer *writer, const Node *node, bool pretty) const override;
   bool AppendPath(IO::Writer **pair, const Node *node) const override;
   Node *CreateNode() override;
   Node *CreateStringNode(const String &text) override;
   virtual bool WritePathStep(IO::Writer **pair, const Node *node) const;
   virtual bool OmitsFromSecondPath(IO::Writer *second, const Node *node) const;

private:
   String mName;
};

#define ZEL_NODE_TYPE_CLASS(Name)                                              \
   class Name : public SimpleNodeType                                           \
   {                                                                            \
   public:                                                                      \
      using SimpleNodeType::SimpleNodeType;                                     \
      void Write(IO::Writer *writer, const Node *node, bool pretty) const override; \
   }

ZEL_NODE_TYPE_CLASS(CDataType);
ZEL_NODE_TYPE_CLASS(CharRefType);
ZEL_NODE_TYPE_CLASS(CommentType);
ZEL_NODE_TYPE_CLASS(DeclarationType);
ZEL_NODE_TYPE_CLASS(DocumentType);
ZEL_NODE_TYPE_CLASS(ElementType);
ZEL_NODE_TYPE_CLASS(EntityRefType);
ZEL_NODE_TYPE_CLASS(ProcessingInstType);

/* Registry entries, in registration order. */
enum NodeTypeIndex {
   kCDataNode = 0,
   kCharRefNode,
   kCommentNode,
   kDeclaration,
   kDocument,
   kElement,
   kExternal,
   kEntityRefNode,
   kProcessingInstruction,
   kStaticTextNode,
   kTextNode,
   kNodeTypeCount,
};

/* The registry's table of kNodeTypeCount types. */
NodeType *const *NodeTypes();
NodeType *GetNodeType(NodeTypeIndex index);

void WriteNode(IO::Writer *writer, const Node *node, bool pretty);
void WriteChildren(IO::Writer *writer, const Node *node, bool pretty);
/* The node written without pretty printing; an IOException's message
 * when writing fails. */
void NodeToString(const Node *node, String &out);
void DumpNode(const Node *node);
void TraceNode(const Node *node);
/* The path and second path of a node; a node without a name (text) has
 * its parent's path. */
void GetPaths(const Node *node, String &path, String &secondPath);

} // namespace NodeLib

namespace StringLib {
void WriteEscaped(IO::Writer *writer, const String &text);
void Escape(const String &text, String &out);
} // namespace StringLib

} // namespace zel
