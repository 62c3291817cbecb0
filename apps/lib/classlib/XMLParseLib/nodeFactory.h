/*
 * nodeFactory.h --
 *
 *    zel::XMLParseLib::NodeFactory: the evaluator that builds the document
 *    model.  Text, comments and CDATA become editable text nodes filled
 *    through their character sink; references become value nodes (a
 *    character reference keeps its digits as written, without "x", and one
 *    static-text child holding the character's low 8 bits).
 */
#pragma once

#include "classlib/NodeLib/node.h"
#include "classlib/XMLParseLib/loader.h"

namespace zel {
namespace NodeLib {
class NodeType;
}

namespace XMLParseLib {

class NodeFactory : public Evaluator
{
public:
   NodeFactory();
   ~NodeFactory() override;

   void ToString(String &out) const override;
   Node *EndDocument(void **values, int32_t count) override;
   Node *ProcessingInstruction(const String &target, void **values, int32_t start,
                               int32_t count) override;
   Node *DocumentType(const String &name, const String &publicId, const String &systemId,
                      Node *subset) override;
   Node *ExternalSubset(void **values, int32_t start, int32_t count) override;
   Node *BeginElement(const String *prefix, const String &localName, void **values,
                      int32_t start, int32_t count) override;
   Node *EndElement(Node *element, void **values, int32_t start, int32_t count) override;
   Node *EntityReference(const String &name) override;
   Node *CharacterReference(int32_t value, const String &digits) override;
   void BeginCData(StringLib::StringBuffer **sink, Node **node) override;
   Node *EndCData(StringLib::StringBuffer *sink, Node *node) override;
   void BeginComment(StringLib::StringBuffer **sink, Node **node) override;
   Node *EndComment(StringLib::StringBuffer *sink, Node *node) override;
   void BeginText(StringLib::StringBuffer **sink, Node **node) override;
   Node *EndText(StringLib::StringBuffer *sink, Node *node) override;
   void NewDocument() override;
   void ReleaseNode(Node *node) override;

private:
   void SetAttributes(NodeLib::ElementNode *node, void **values, int32_t start, int32_t count);
   void BeginStringNode(NodeLib::NodeType *type, StringLib::StringBuffer **sink, Node **node);

   NodeLib::ElementNode *mDocument;
   NodeLib::NodeType *mTypes[11];
};

} // namespace XMLParseLib
} // namespace zel
