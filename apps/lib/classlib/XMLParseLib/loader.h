/*
 * loader.h --
 *
 *    The XML loader reads an XML-like text with the tokenizer and reports
 *    each construct to an evaluator, which decides what to build; the node
 *    factory builds the document model.  Accepted: elements, attributes
 *    (strict: name="v" or name='v' with nothing decoded; lenient also takes
 *    one space around "=", missing and unquoted values), text, character
 *    and entity references (never expanded), comments, CDATA sections,
 *    attribute-form processing instructions and DOCTYPE with SYSTEM or
 *    PUBLIC identifiers.  Nothing is fetched; there is no DTD subset.
 *
 *    Work is bounded by the input: elements may nest at most as deep as the
 *    setting "zel.xml.maxDepth" (default 256) allows, past which the load
 *    fails with InputException "Nesting too deep".
 *
 *    The loader's stack holds, for each open element, a marker, its
 *    qualified name (an owned array) and its node, followed by the finished
 *    nodes of its content.  The range handed to an evaluator belongs to it
 *    afterwards.  After a failed load, Discard releases what is pending.
 */
#pragma once

#include <cstdint>

#include "classlib/interface.h"
#include "classlib/IO/reader.h"
#include "classlib/TokenLib/tokenizer.h"

namespace zel {
namespace StringLib {
class StringBuffer;
}
namespace NodeLib {
class Node;
}

namespace XMLParseLib {

/* Failures of tag structure; they carry only their message. */
#define ZEL_XML_EXCEPTION_CLASS(Name)                                          \
   class Name : public TokenLib::InputException                                 \
   {                                                                            \
   public:                                                                      \
      explicit Name(const char *message)                                        \
         : TokenLib::InputException(message, nullptr, 0, 0)                     \
      {                                                                         \
      }                                                                         \
   }

ZEL_XML_EXCEPTION_CLASS(OpenTagException);
ZEL_XML_EXCEPTION_CLASS(CloseTagException);
ZEL_XML_EXCEPTION_CLASS(AttributeException);

using NodeLib::Node;

class Evaluator : public virtual Interface
{
public:
   /* A range is values[start .. start + count); strings in it are arrays
    * made with new[], nodes are Node pointers.  All become the
    * evaluator's. */
   virtual Node *EndDocument(void **values, int32_t count) = 0;
   virtual Node *ProcessingInstruction(const String &target, void **values, int32_t start,
                                       int32_t count) = 0;
   virtual Node *DocumentType(const String &name, const String &publicId,
                              const String &systemId, Node *subset) = 0;
   virtual Node *ExternalSubset(void **values, int32_t start, int32_t count) = 0;
   virtual Node *BeginElement(const String *prefix, const String &localName, void **values,
                              int32_t start, int32_t count) = 0;
   virtual Node *EndElement(Node *element, void **values, int32_t start, int32_t count) = 0;
   virtual Node *EntityReference(const String &name) = 0;
   virtual Node *CharacterReference(int32_t value, const String &digits) = 0;
   virtual void BeginCData(StringLib::StringBuffer **sink, Node **node) = 0;
   virtual Node *EndCData(StringLib::StringBuffer *sink, Node *node) = 0;
   virtual void BeginComment(StringLib::StringBuffer **sink, Node **node) = 0;
   virtual Node *EndComment(StringLib::StringBuffer *sink, Node *node) = 0;
   virtual void BeginText(StringLib::StringBuffer **sink, Node **node) = 0;
   virtual Node *EndText(StringLib::StringBuffer *sink, Node *node) = 0;
   virtual void NewDocument() = 0;
   virtual void ReleaseNode(Node *node) = 0;
};

class Loader : public virtual Interface
{
public:
   virtual void SetEvaluator(Evaluator *evaluator) = 0;
   virtual Evaluator *GetEvaluator() const = 0;
   virtual void SetReader(IO::Reader *reader) = 0;
   virtual IO::Reader *GetReader() const = 0;
   virtual void ClearReader() = 0;
   virtual void SetStrict(bool strict) = 0;
   virtual bool IsStrict() const = 0;
   virtual void SetKeepBreakText(bool keep) = 0;
   virtual bool GetKeepBreakText() const = 0;
   virtual Node *Load() = 0;
   virtual void Discard() = 0;
};

Loader *CreateLoader(IO::Reader *reader, Evaluator *evaluator);
/* A factory holding a fresh document; EndDocument hands it out, and a
 * second load through it needs NewDocument (else it delivers null). */
Evaluator *CreateNodeFactory();

/* Loads one document from the reader through a node factory of its own.
 * A failed load releases what it left pending before its exception goes
 * on; the reader stays the caller's. */
Node *LoadDocument(IO::Reader *reader, bool strict = true, bool keepBreakText = true);

} // namespace XMLParseLib
} // namespace zel
