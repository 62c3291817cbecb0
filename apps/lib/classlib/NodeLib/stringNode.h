/*
 * stringNode.h --
 *
 *    The editable text node: an element-shaped node whose text lives in a
 *    gap buffer.  The text is text[0 .. gapStart) followed by the last
 *    length - gapStart bytes of the array; edits at one place move the gap
 *    once, appending at the end moves nothing until the array grows (to
 *    max(n + 10, n * 1.1)).  Text nodes have no listener support: their
 *    edits (all but Append) go to the nearest ancestor that listens.
 *    Positions are the caller's to keep within the text.
 */
#pragma once

#include "classlib/NodeLib/node.h"
#include "classlib/StringLib/stringBuffer.h"

namespace zel {
namespace NodeLib {

class EditableString : public virtual Interface
{
public:
   virtual int32_t Length() const = 0;
   virtual char CharAt(int32_t index) const = 0;
   virtual void Insert(int32_t position, const char *text, int32_t count) = 0;
   virtual void Delete(int32_t position, int32_t count) = 0;
   virtual void Replace(int32_t position, const char *text, int32_t count,
                        int32_t deleteCount) = 0;
   virtual void SetText(const char *text, int32_t count) = 0;
   virtual void Clear() = 0;
   virtual void GetText(String &out) const = 0;
};

class StringNode : public ElementNode,
                   public virtual EditableString,
                   public virtual StringLib::StringBuffer
{
public:
   StringNode();
   ~StringNode() override;

   void ToString(String &out) const override;
   Node *Clone() const override;
   void WriteValue(IO::Writer *writer) const override;
   void WriteText(IO::Writer *writer, bool pretty) const override;
   void GetValue(String &out) const override;
   EditableString *AsEditableString() override { return this; }
   StringLib::StringBuffer *AsStringBuffer() override { return this; }

   int32_t Length() const override { return mLength; }
   char CharAt(int32_t index) const override;
   void Append(char c) override;
   void Insert(int32_t position, const char *text, int32_t count) override;
   void Delete(int32_t position, int32_t count) override;
   void Replace(int32_t position, const char *text, int32_t count,
                int32_t deleteCount) override;
   void SetText(const char *text, int32_t count) override;
   void Clear() override;
   void GetText(String &out) const override;

   int32_t GetCapacity() const { return mCapacity; }

private:
   friend ElementNode *CreateStringNode(NodeType *type, const String &text);
   void MoveGap(int32_t position);
   void InsertBytes(int32_t position, const char *text, int32_t count);
   void DeleteBytes(int32_t position, int32_t count);

   char *mText;
   int32_t mCapacity;
   int32_t mLength;
   int32_t mGapStart;
};

} // namespace NodeLib
} // namespace zel
