/*
 * tokenizer.h --
 *
 *    zel::TokenLib::Tokenizer reads characters from a reader through its
 *    own 8192-byte block buffer and classifies them with a 256-entry table
 *    (low four bits the class, higher bits the flags below).  It offers the
 *    character primitives the XML loader drives and a general scanner of
 *    identifiers, keywords, numbers, string literals and operators.
 *
 *    Primitives that need input throw zel::IO::EOFException once the
 *    reader has ended; ReadRun, CopyText and the scanner stop there.  Line
 *    and column move with whitespace skipping, text copying, ReadUntil,
 *    Expect, ScanUntil and runs; single-character steps leave them.
 */
#pragma once

#include <cstdint>

#include "classlib/IO/ioExceptions.h"
#include "classlib/IO/reader.h"
#include "classlib/StringLib/zelString.h"

namespace zel {
namespace StringLib {
class _StringMap;
class StringBuffer;
}

namespace TokenLib {

enum CharClass {
   kClassOther = 0,
   kClassWhitespace = 1,
   kClassNameStart = 2,
   kClassDigit = 3,
   kClassNumberStart = 4,
   kClassSingleQuote = 5,
   kClassDoubleQuote = 6,
};

enum CharFlag {
   kFlagName = 0x10,
   kFlagDigit = 0x20,
   kFlagHexDigit = 0x40,
};

/* Token categories: the index into the kinds a tokenizer reports. */
enum TokenCategory {
   kCategoryEnd = 0,
   kCategoryName = 1,
   kCategoryOperator = 2,
   kCategoryInteger = 3,
   kCategoryLong = 4,
   kCategoryFloat = 5,
   kCategoryFraction = 6,
   kCategorySingleQuoted = 7,
   kCategoryDoubleQuoted = 8,
};

class InputException : public IO::IOException
{
public:
   InputException(const char *message, const char *sourceName, int32_t line, int32_t column);
   const char *GetSourceName() const { return mSourceName; }
   int32_t GetLine() const { return mLine; }
   int32_t GetColumn() const { return mColumn; }

private:
   const char *mSourceName;
   int32_t mLine;
   int32_t mColumn;
};

class BadCharException : public InputException
{
public:
   BadCharException(int32_t character, const char *sourceName, int32_t line, int32_t column);
   int32_t GetChar() const { return mChar; }

private:
   int32_t mChar;
};

struct Token {
   int32_t kind;
   char *text;
   int32_t capacity;
   int32_t length;
   const char *sourceName;
   int32_t line;
   int32_t column;
};

class Tokenizer
{
public:
   Tokenizer();
   ~Tokenizer();
   Tokenizer(const Tokenizer &) = delete;
   Tokenizer &operator=(const Tokenizer &) = delete;

   void SetWhitespace(const char *chars);
   void SetNameChars(const char *start, const char *more);
   void SetQuoteChars(const char *single, const char *dbl);
   void SetNumberChars(const char *digits, const char *hexDigits);
   void AddKeyword(const char *text, int32_t kind);
   void AddOperator(const char *text, int32_t kind);
   void SetTokenKind(int32_t category, int32_t kind);
   void BuildOperators();

   void SetReader(IO::Reader *reader);
   void ClearReader();
   IO::Reader *GetReader() const { return mReader; }
   const char *GetSourceName() const { return mSourceName.GetData(); }
   int32_t GetLine() const { return mLine; }
   int32_t GetColumn() const { return mColumn; }
   uint32_t GetClass(unsigned char c) const { return mClassTable[c]; }

   bool HasMoreInput();
   int Peek();
   int Get();
   int NextPeek();
   void Skip();
   void SkipWhitespace();
   void ReadRun(uint32_t mask, String &out);
   void ReadIdentifier(String &out);
   void ReadUntil(char terminator, String &out);
   void ReadQuoted(String &out);
   void Expect(const char *literal);
   void ScanUntil(StringLib::StringBuffer *sink, const char *terminator);
   void CopyText(StringLib::StringBuffer *sink);

   void NextToken(Token &token);
   static void ClearToken(Token &token);
   static void FreeToken(Token &token);

   InputException *MakeInputException(const char *message) const;
   BadCharException *MakeBadCharException(int32_t character) const;
   int32_t GetScratchSize() const { return mScratchSize; }

private:
   void ResetInput();
   bool Fill();
   /* The current byte, refilling; -1 at the end of input.  Inline: the
    * scanners call it for every byte. */
   int Current()
   {
      if (mPosition < mFill) {
         return static_cast<unsigned char>(mBuffer[mPosition]);
      }
      return Refill();
   }
   int Refill();
   int Need()
   {
      int c = Current();
      if (c < 0) {
         ThrowEOF();
      }
      return c;
   }
   [[noreturn]] static void ThrowEOF();
   void Advance(int c)
   {
      mPosition++;
      if (c == '\n') {
         mLine++;
         mColumn = 1;
      } else {
         mColumn++;
      }
   }
   void ScratchPut(int32_t at, char c)
   {
      if (at >= mScratchSize) {
         GrowScratch();
      }
      mScratch[at] = c;
   }
   void GrowScratch();
   void TokenPut(Token &token, char c);
   int TokenRun(Token &token, uint32_t flag);

   uint32_t mClassTable[256];
   uint32_t mSymbolIndex[256];
   int32_t mCategoryOfClass[7];
   int32_t mKindOfCategory[9];
   String mSourceName;
   IO::Reader *mReader;
   bool mMoreInput;
   char *mBuffer;
   int32_t mBufferSize;
   int32_t mPosition;
   int32_t mFill;
   int32_t mLine;
   int32_t mColumn;
   char *mScratch;
   int32_t mScratchSize;
   char **mOpTexts;
   int32_t *mOpKinds;
   int32_t *mOpLengths;
   int32_t mOpCapacity;
   int32_t mOpCount;
   int32_t mNextSymbol;
   StringLib::_StringMap *mKeywords;
   int32_t *mOperatorTrie;
   int32_t mTrieSize;
};

} // namespace TokenLib
} // namespace zel
