/*
 * nodeReader.h --
 *
 *    zel::NodeLib::NodeReader reads the texts of a tree's leaves in
 *    document order as one byte stream.  It keeps pointers into the tree,
 *    which must stay alive and unchanged while it is read.
 */
#pragma once

#include "classlib/IO/reader.h"
#include "classlib/NodeLib/node.h"

namespace zel {
namespace NodeLib {

class NodeReader : public IO::ReaderImpl
{
public:
   NodeReader(const char *name, ElementNode *root);
   ~NodeReader() override;
   void ToString(String &out) const override;
   int32_t Read(char *buffer, int32_t max) override;
   void Close() override {}

private:
   void Advance();

   ElementNode *mRoot;
   ElementNode *mCurrent;
   IO::Reader *mReader;
   String mText;
};

IO::Reader *CreateNodeReader(const char *name, ElementNode *root);

} // namespace NodeLib
} // namespace zel
