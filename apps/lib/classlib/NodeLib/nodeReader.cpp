/*
 * Streams leaf texts one at a time: Read descends to a leaf, copies its value into mText, opens a
 * string reader over that copy and moves mCurrent on before any byte is delivered. A null mCurrent
 * therefore means no leaves remain, though mReader may still hold text.
 */
#include "classlib/NodeLib/nodeReader.h"

#include "classlib/IO/stringReaderImpl.h"
#include "classlib/StringLib/stringLib.h"

namespace zel {
namespace NodeLib {

NodeReader::NodeReader(const char *name, ElementNode *root)
   : mRoot(root), mCurrent(root), mReader(nullptr)
{
   mName.Assign(String::Copy, name);
}

NodeReader::~NodeReader()
{
   delete mReader;
}

void
NodeReader::ToString(String &out) const
{
   StringLib::IdentityString(out, this, "NodeReader");
}

/* Moves to the next leaf's branch: the next sibling, or the next sibling
 * of the nearest ancestor below the root that has one. */
void
NodeReader::Advance()
{
   ElementNode *node = mCurrent;
   // Climbing stops at the root, so the root's own siblings are never read.
   while (node != mRoot && node->GetNextSibling() == nullptr) {
      node = node->GetParent();
   }
   mCurrent = node == mRoot ? nullptr : node->GetNextSibling();
}

int32_t
NodeReader::Read(char *buffer, int32_t max)
{
   for (;;) {
      if (mReader != nullptr) {
         int32_t count = mReader->Read(buffer, max);
         if (count > 0) {
            return count;
         }
         delete mReader;
         mReader = nullptr;
      }
      if (mCurrent == nullptr) {
         return -1;
      }
      while (mCurrent->GetFirstChild() != nullptr) {
         mCurrent = mCurrent->GetFirstChild();
      }
      String value;
      mCurrent->GetValue(value);
      // Leaves without text are skipped, since an empty read would look like the end of a reader.
      if (!value.IsEmpty()) {
         // mText is reassigned only after the previous reader is deleted, and must stay unchanged
         // while the new one reads from it.
         mText.Assign(String::Copy, value);
         mReader = IO::CreateStringReader(mText.GetData(), mText.GetLength());
      }
      Advance();
   }
}

IO::Reader *
CreateNodeReader(const char *name, ElementNode *root)
{
   return new NodeReader(name, root);
}

} // namespace NodeLib
} // namespace zel
