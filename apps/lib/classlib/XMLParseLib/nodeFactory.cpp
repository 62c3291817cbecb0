/*
 * Builds a node tree from parse events: each construct becomes a node that is returned to the
 * caller, which holds it until a parent or the document takes it in. Between calls the factory
 * keeps only the current document and a table of node types, so nesting is the caller's to track.
 * Ranges passed in are consumed: strings are freed or adopted, nodes are linked or released.
 * EndDocument gives the document away, and NewDocument must follow before the factory can deliver
 * another.
 */
#include "classlib/XMLParseLib/nodeFactory.h"

#include "classlib/NodeLib/nodeType.h"
#include "classlib/StringLib/stringBuffer.h"
#include "classlib/StringLib/stringLib.h"

namespace zel {
namespace XMLParseLib {

using namespace NodeLib;

NodeFactory::NodeFactory()
   : mDocument(nullptr)
{
   // mTypes is declared with 11 slots, so kNodeTypeCount must not exceed that.
   for (int32_t i = 0; i < kNodeTypeCount; i++) {
      mTypes[i] = NodeTypes()[i];
   }
   mDocument = CreateDocument(mTypes[kDocument]);
}

NodeFactory::~NodeFactory()
{
   // Still set when the document was never handed out, as after a failed load. Once delivered, the
   // tree is the receiver's and the pointer is null.
   if (mDocument != nullptr) {
      mDocument->ReleaseTree();
   }
}

void
NodeFactory::ToString(String &out) const
{
   StringLib::IdentityString(out, this, "NodeFactory");
}

static void
LinkChildren(ElementNode *parent, void **values, int32_t start, int32_t count)
{
   // The slots are reinterpreted as node pointers, so a range given here must hold nodes and no
   // strings.
   parent->SetChildren(reinterpret_cast<Node **>(values), start, count);
}

Node *
NodeFactory::EndDocument(void **values, int32_t count)
{
   if (mDocument == nullptr) {
      // The document has already been delivered, so these nodes have no parent to join; the range
      // is this factory's to dispose of.
      for (int32_t i = 0; i < count; i++) {
         ReleaseNode(static_cast<Node *>(values[i]));
      }
      return nullptr;
   }
   LinkChildren(mDocument, values, 0, count);
   Node *document = mDocument;
   mDocument = nullptr;
   return document;
}

void
NodeFactory::SetAttributes(ElementNode *node, void **values, int32_t start, int32_t count)
{
   // Names and values alternate: with start 2 and count 4, the pairs begin at 2 and 4. The value's
   // array is adopted without a copy, while the name is only borrowed for the call and freed after
   // it.
   for (int32_t i = start; i + 1 < start + count; i += 2) {
      char *name = static_cast<char *>(values[i]);
      char *text = static_cast<char *>(values[i + 1]);
      String value = String::Adopt(String::Owned, text, StringLib::Length(text));
      node->SetAttribute(String(String::Borrowed, name), value);
      delete[] name;
   }
   // With a count of 3 the loop takes one pair, and the string left over is freed here.
   if (count % 2 != 0) {
      delete[] static_cast<char *>(values[start + count - 1]);
   }
}

Node *
NodeFactory::ProcessingInstruction(const String &target, void **values, int32_t start,
                                   int32_t count)
{
   ElementNode *node = CreateValueNode(mTypes[kProcessingInstruction], target);
   SetAttributes(node, values, start, count);
   return node;
}

Node *
NodeFactory::DocumentType(const String &name, const String &publicId, const String &systemId,
                          Node *subset)
{
   ElementNode *node = ElementNode::Create(mTypes[kDeclaration]);
   // The order is fixed: name, public identifier, system identifier. Empty identifiers get a node
   // too, so the position alone tells them apart.
   node->LinkLast(CreateValueNode(mTypes[kStaticTextNode], name));
   node->LinkLast(CreateValueNode(mTypes[kStaticTextNode], publicId));
   node->LinkLast(CreateValueNode(mTypes[kStaticTextNode], systemId));
   if (subset != nullptr) {
      node->LinkLast(AsElement(subset));
   }
   return node;
}

Node *
NodeFactory::ExternalSubset(void **values, int32_t start, int32_t count)
{
   ElementNode *node = ElementNode::Create(mTypes[kExternal]);
   LinkChildren(node, values, start, count);
   return node;
}

Node *
NodeFactory::BeginElement(const String *prefix, const String &localName, void **values,
                          int32_t start, int32_t count)
{
   ElementNode *node = ElementNode::Create(mTypes[kElement]);
   // The node gets copies of its own, because the loader's parts borrow from a name array that it
   // frees when the element ends. A null prefix means the name had no colon.
   node->SetName(prefix != nullptr
                    ? StringLib::CopyRange(prefix->GetData(), 0, prefix->GetLength())
                    : nullptr,
                 StringLib::CopyRange(localName.GetData(), 0, localName.GetLength()));
   SetAttributes(node, values, start, count);
   return node;
}

Node *
NodeFactory::EndElement(Node *element, void **values, int32_t start, int32_t count)
{
   LinkChildren(AsElement(element), values, start, count);
   return element;
}

Node *
NodeFactory::EntityReference(const String &name)
{
   return CreateValueNode(mTypes[kEntityRefNode], name);
}

Node *
NodeFactory::CharacterReference(int32_t value, const String &digits)
{
   ElementNode *node = CreateValueNode(mTypes[kCharRefNode], digits);
   // Only the low byte survives: 8364 is 0x20AC, so the child holds the single byte 0xAC. The
   // digits in the parent keep the full number.
   char c = static_cast<char>(value & 0xff);
   node->LinkLast(CreateValueNode(mTypes[kStaticTextNode], String(String::Borrowed, &c, 1)));
   return node;
}

// The sink is obtained from the node itself, so characters written to it fill the node directly.
// That is why the matching End methods ignore the sink and return the node unchanged.
void
NodeFactory::BeginStringNode(NodeType *type, StringLib::StringBuffer **sink, Node **node)
{
   ElementNode *text = NodeLib::CreateStringNode(type);
   *node = text;
   *sink = text->AsStringBuffer();
}

void
NodeFactory::BeginCData(StringLib::StringBuffer **sink, Node **node)
{
   BeginStringNode(mTypes[kCDataNode], sink, node);
}

Node *
NodeFactory::EndCData(StringLib::StringBuffer *, Node *node)
{
   return node;
}

void
NodeFactory::BeginComment(StringLib::StringBuffer **sink, Node **node)
{
   BeginStringNode(mTypes[kCommentNode], sink, node);
}

Node *
NodeFactory::EndComment(StringLib::StringBuffer *, Node *node)
{
   return node;
}

void
NodeFactory::BeginText(StringLib::StringBuffer **sink, Node **node)
{
   BeginStringNode(mTypes[kTextNode], sink, node);
}

Node *
NodeFactory::EndText(StringLib::StringBuffer *, Node *node)
{
   return node;
}

void
NodeFactory::NewDocument()
{
   // A document that was never delivered is released before its pointer is overwritten.
   if (mDocument != nullptr) {
      mDocument->ReleaseTree();
   }
   mDocument = CreateDocument(mTypes[kDocument]);
}

void
NodeFactory::ReleaseNode(Node *node)
{
   if (node != nullptr) {
      node->ReleaseTree();
   }
}

Evaluator *
CreateNodeFactory()
{
   return new NodeFactory();
}

} // namespace XMLParseLib
} // namespace zel
