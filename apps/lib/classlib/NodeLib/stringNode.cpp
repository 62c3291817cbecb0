/*
 * Keeps the text in one array with a movable gap, so an edit that fits shifts only the bytes
 * between the old gap and the new position. The public edits other than Append take the paths with
 * GetPaths, change the text, then report through NotifyEdited. Append, Clone and node creation go
 * straight to InsertBytes and report nothing. GetValue joins the pieces on either side of the gap
 * into one string.
 */
#include "classlib/NodeLib/stringNode.h"

#include <cstring>

#include "classlib/IO/writer.h"
#include "classlib/NodeLib/nodeType.h"
#include "classlib/StringLib/stringLib.h"

namespace zel {
namespace NodeLib {

StringNode::StringNode()
   : mText(new char[10]), mCapacity(10), mLength(0), mGapStart(0)
{
}

StringNode::~StringNode()
{
   delete[] mText;
}

void
StringNode::ToString(String &out) const
{
   StringLib::IdentityString(out, this, "StringNode");
}

Node *
StringNode::Clone() const
{
   StringNode *copy = new StringNode();
   copy->CopyFrom(*this);
   if (mLength > 0) {
      String text;
      GetValue(text);
      copy->InsertBytes(0, text.GetData(), text.GetLength());
   }
   return copy;
}

void
StringNode::WriteValue(IO::Writer *writer) const
{
   if (mGapStart > 0) {
      writer->Write(mText, mGapStart);
   }
   int32_t after = mLength - mGapStart;
   if (after > 0) {
      writer->Write(mText + mCapacity - after, after);
   }
}

void
StringNode::WriteText(IO::Writer *writer, bool) const
{
   String text;
   GetValue(text);
   StringLib::WriteEscaped(writer, text);
}

void
StringNode::GetValue(String &out) const
{
   char *copy = StringLib::NewArray(static_cast<size_t>(mLength) + 1);
   memcpy(copy, mText, mGapStart);
   memcpy(copy + mGapStart, mText + mCapacity - (mLength - mGapStart), mLength - mGapStart);
   copy[mLength] = '\0';
   out.AssignAdopt(String::Owned, copy, mLength);
}

void
StringNode::GetText(String &out) const
{
   GetValue(out);
}

char
StringNode::CharAt(int32_t index) const
{
   // Past the gap an index skips its mCapacity - mLength bytes. With capacity 10, length 4 and the
   // gap at 1, index 1 reads mText[7], the first of three tail bytes.
   return index < mGapStart ? mText[index] : mText[index + mCapacity - mLength];
}

void
StringNode::MoveGap(int32_t position)
{
   int32_t gap = mCapacity - mLength;
   if (position < mGapStart) {
      // The bytes between position and the gap slide to the gap's far end. Source and target
      // overlap when more bytes move than the gap holds, hence memmove.
      memmove(mText + position + gap, mText + position, mGapStart - position);
   } else if (position > mGapStart) {
      memmove(mText + mGapStart, mText + mGapStart + gap, position - mGapStart);
   }
   mGapStart = position;
}

void
StringNode::InsertBytes(int32_t position, const char *text, int32_t count)
{
   if (mLength + count <= mCapacity) {
      MoveGap(position);
   } else {
      int32_t needed = mLength + count;
      int32_t grown = static_cast<int32_t>(needed * 1.1f);
      // At least ten spare bytes, or a tenth for long text: needing 11 gives 21, needing 1000
      // gives 1100.
      int32_t capacity = needed + 10 > grown ? needed + 10 : grown;
      char *array = new char[capacity];
      /* The text before the position to the start, the rest to the end. */
      for (int32_t i = 0; i < position; i++) {
         array[i] = CharAt(i);
      }
      int32_t tail = mLength - position;
      for (int32_t i = 0; i < tail; i++) {
         array[capacity - tail + i] = CharAt(position + i);
      }
      delete[] mText;
      mText = array;
      mCapacity = capacity;
      mGapStart = position;
   }
   // text must not point into this node's own array, which may have been shifted or freed by now.
   memcpy(mText + position, text, count);
   mGapStart = position + count;
   mLength += count;
}

void
StringNode::DeleteBytes(int32_t position, int32_t count)
{
   MoveGap(position);
   // A shorter length widens the gap over the bytes just behind it. With capacity 10 and length 6,
   // deleting 3 at position 2 cuts the tail from bytes 6 to 9 down to byte 9.
   mLength -= count;
}

void
StringNode::Append(char c)
{
   InsertBytes(mLength, &c, 1);
}

void
StringNode::Insert(int32_t position, const char *text, int32_t count)
{
   String path, second;
   GetPaths(this, path, second);
   InsertBytes(position, text, count);
   NotifyEdited(path, second, position, count, 0);
}

void
StringNode::Delete(int32_t position, int32_t count)
{
   String path, second;
   GetPaths(this, path, second);
   DeleteBytes(position, count);
   NotifyEdited(path, second, position, 0, count);
}

void
StringNode::Replace(int32_t position, const char *text, int32_t count, int32_t deleteCount)
{
   String path, second;
   GetPaths(this, path, second);
   if (deleteCount > 0) {
      DeleteBytes(position, deleteCount);
   }
   InsertBytes(position, text, count);
   NotifyEdited(path, second, position, count, deleteCount);
}

void
StringNode::SetText(const char *text, int32_t count)
{
   String path, second;
   GetPaths(this, path, second);
   int32_t old = mLength;
   if (old > 0) {
      DeleteBytes(0, old);
   }
   InsertBytes(0, text, count);
   NotifyEdited(path, second, 0, count, old);
}

void
StringNode::Clear()
{
   String path, second;
   GetPaths(this, path, second);
   int32_t old = mLength;
   // Zeroing length and gap start turns the whole array into gap; its capacity is kept for later
   // text.
   mLength = 0;
   mGapStart = 0;
   NotifyEdited(path, second, 0, 0, old);
}

ElementNode *
CreateStringNode(NodeType *type, const String &text)
{
   StringNode *node = new StringNode();
   node->Init(type, false);
   if (text.GetLength() > 0) {
      /* Quietly: nobody can listen to a node that is not linked yet. */
      node->InsertBytes(0, text.GetData(), text.GetLength());
   }
   return node;
}

ElementNode *
CreateStringNode(NodeType *type)
{
   return CreateStringNode(type, String());
}

ElementNode *
CreateStringNode(NodeType *type, const char *text)
{
   // The borrowed text is needed only during this call, as InsertBytes copies its bytes into the
   // node.
   return CreateStringNode(type, String(String::Borrowed, text));
}

} // namespace NodeLib
} // namespace zel
