/*
 * stringReaderImpl.h --
 *
 *    A reader over bytes in memory that the caller keeps alive (they are
 *    not copied).  Named "<string>"; Close forgets the bytes.
 */
#pragma once

#include "classlib/IO/reader.h"

namespace zel {
namespace IO {

class StringReaderImpl : public ReaderImpl
{
public:
   StringReaderImpl(const char *text, int32_t length);
   void ToString(String &out) const override;
   int32_t Read(char *buffer, int32_t max) override;
   void Close() override;

private:
   const char *mText;
   int32_t mLength;
   int32_t mPosition;
};

Reader *CreateStringReader(const char *text, int32_t length);
Reader *CreateStringReader(const String &text);

} // namespace IO
} // namespace zel
