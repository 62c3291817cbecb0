/*
 * Turns bytes from a reader into tokens, or into pieces of text for callers that parse by hand.
 * The setters fill mClassTable, whose low four bits hold a character's class and whose other bits
 * are flags; AddOperator and then BuildOperators prepare a trie of operators; SetReader starts the
 * input. Both ways of reading share one buffer, position, line and column. Text is copied out as
 * it is read, because Fill overwrites the buffer, so a token may span two blocks. Failures are
 * thrown as pointers to new exceptions.
 */
#include "classlib/TokenLib/tokenizer.h"

#include <cstring>
#include <vector>

#include "classlib/exceptions.h"
#include "classlib/StringLib/stringBuffer.h"
#include "classlib/StringLib/stringLib.h"
#include "classlib/StringLib/stringMap.h"

namespace zel {
namespace TokenLib {

namespace {

const int32_t kBlockSize = 8192;
const int32_t kScratchStart = 20;
const int32_t kOperatorsStart = 10;
/* A reader that keeps answering "nothing yet" is given up on after this
 * many answers in a row rather than polled for ever. */
const int32_t kMaxEmptyReads = 100000;

} // namespace

InputException::InputException(const char *message, const char *sourceName, int32_t line,
                               int32_t column)
   : IO::IOException(message), mSourceName(sourceName), mLine(line), mColumn(column)
{
}

BadCharException::BadCharException(int32_t character, const char *sourceName, int32_t line,
                                   int32_t column)
   : InputException("Bad character", sourceName, line, column), mChar(character)
{
}

// Allocates no input buffer: mBuffer and mScratch stay null until SetReader or ClearReader makes
// them. Symbol numbers start at 1 because 0 in mSymbolIndex marks a character that is in no
// operator.
Tokenizer::Tokenizer()
   : mCategoryOfClass{0, 0, 1, 3, 2, 7, 8}, mReader(nullptr), mMoreInput(false),
     mBuffer(nullptr), mBufferSize(0), mPosition(0), mFill(0), mLine(1), mColumn(1),
     mScratch(nullptr), mScratchSize(0), mOpCapacity(kOperatorsStart), mOpCount(0),
     mNextSymbol(1), mOperatorTrie(nullptr), mTrieSize(0)
{
   memset(mClassTable, 0, sizeof mClassTable);
   memset(mSymbolIndex, 0, sizeof mSymbolIndex);
   for (int32_t &kind : mKindOfCategory) {
      kind = -1;
   }
   mOpTexts = new char *[mOpCapacity];
   mOpKinds = new int32_t[mOpCapacity];
   mOpLengths = new int32_t[mOpCapacity];
   mKeywords = StringLib::CreateStringMap(4, 20, 0.75f);
}

// Leaves mReader alone: the reader stays with whoever set it and must outlive its use here.
Tokenizer::~Tokenizer()
{
   for (int32_t i = 0; i < mOpCount; i++) {
      delete[] mOpTexts[i];
   }
   delete[] mOpTexts;
   delete[] mOpKinds;
   delete[] mOpLengths;
   delete mKeywords;
   delete[] mOperatorTrie;
   delete[] mBuffer;
   delete[] mScratch;
}

/* Configuration. */

void
Tokenizer::SetWhitespace(const char *chars)
{
   for (const unsigned char *c = reinterpret_cast<const unsigned char *>(chars); *c; c++) {
      // The class is replaced and the flags are kept, so when two setters name the same character
      // the later call decides its class.
      mClassTable[*c] = (mClassTable[*c] & ~0xFu) | kClassWhitespace;
   }
}

void
Tokenizer::SetNameChars(const char *start, const char *more)
{
   for (const unsigned char *c = reinterpret_cast<const unsigned char *>(start); *c; c++) {
      mClassTable[*c] = (mClassTable[*c] & ~0xFu) | kClassNameStart | kFlagName;
   }
   for (const unsigned char *c = reinterpret_cast<const unsigned char *>(more); *c; c++) {
      // Adds only the flag: a digit listed in more can continue a name but keeps its own class, so
      // it still starts a number.
      mClassTable[*c] |= kFlagName;
   }
}

void
Tokenizer::SetQuoteChars(const char *single, const char *dbl)
{
   for (const unsigned char *c = reinterpret_cast<const unsigned char *>(single); *c; c++) {
      mClassTable[*c] = (mClassTable[*c] & ~0xFu) | kClassSingleQuote;
   }
   for (const unsigned char *c = reinterpret_cast<const unsigned char *>(dbl); *c; c++) {
      mClassTable[*c] = (mClassTable[*c] & ~0xFu) | kClassDoubleQuote;
   }
}

void
Tokenizer::SetNumberChars(const char *digits, const char *hexDigits)
{
   const unsigned char dot = '.';
   mClassTable[dot] = (mClassTable[dot] & ~0xFu) | kClassNumberStart;
   for (const unsigned char *c = reinterpret_cast<const unsigned char *>(digits); *c; c++) {
      mClassTable[*c] = (mClassTable[*c] & ~0xFu) | kClassDigit | kFlagDigit;
   }
   for (const unsigned char *c = reinterpret_cast<const unsigned char *>(hexDigits); *c; c++) {
      // Hex letters keep the class they have, so "a" may start a name and still count as a digit
      // after "0x".
      mClassTable[*c] |= kFlagHexDigit;
   }
}

// NextToken looks up a keyword only after reading a whole run of name characters, so a text
// containing any other character would never match.
void
Tokenizer::AddKeyword(const char *text, int32_t kind)
{
   mKeywords->Put(String(String::Borrowed, text), &kind, nullptr);
}

void
Tokenizer::SetTokenKind(int32_t category, int32_t kind)
{
   if (category >= 0 && category < 9) {
      mKindOfCategory[category] = kind;
   }
}

// Only extends the lists; NextToken sees a new operator after the next BuildOperators. A new
// character also raises mNextSymbol, the width NextToken uses to index the trie, so BuildOperators
// must run again before scanning goes on.
void
Tokenizer::AddOperator(const char *text, int32_t kind)
{
   for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c; c++) {
      if (mSymbolIndex[*c] == 0) {
         mSymbolIndex[*c] = static_cast<uint32_t>(mNextSymbol++);
      }
   }
   if (mOpCount == mOpCapacity) {
      int32_t capacity = static_cast<int32_t>((mOpCount + 1) * 1.5) + 5;
      char **texts = new char *[capacity];
      int32_t *kinds = new int32_t[capacity];
      int32_t *lengths = new int32_t[capacity];
      memcpy(texts, mOpTexts, sizeof(char *) * mOpCount);
      memcpy(kinds, mOpKinds, sizeof(int32_t) * mOpCount);
      memcpy(lengths, mOpLengths, sizeof(int32_t) * mOpCount);
      delete[] mOpTexts;
      delete[] mOpKinds;
      delete[] mOpLengths;
      mOpTexts = texts;
      mOpKinds = kinds;
      mOpLengths = lengths;
      mOpCapacity = capacity;
   }
   mOpTexts[mOpCount] = StringLib::Dup(text);
   mOpKinds[mOpCount] = kind;
   mOpLengths[mOpCount] = StringLib::Length(text);
   mOpCount++;
}

/*
 * The trie: one block of nextSymbol entries per state, state 0 the root.
 * Entry state * width + symbol is the next state (0: none); slot 0 holds
 * minus the 1-based number of the longest operator ending at or before the
 * state.
 */
void
Tokenizer::BuildOperators()
{
   int32_t width = mNextSymbol;
   std::vector<int32_t> trie(static_cast<size_t>(width), 0);
   std::vector<int32_t> parentOf(1, -1);
   int32_t states = 1;
   for (int32_t op = 0; op < mOpCount; op++) {
      int32_t state = 0;
      for (const unsigned char *c = reinterpret_cast<const unsigned char *>(mOpTexts[op]); *c; c++) {
         int32_t slot = state * width + static_cast<int32_t>(mSymbolIndex[*c]);
         if (trie[slot] == 0) {
            // The new block begins at states * width, so a state's number gives its offset. resize
            // may move the data, which is why slots are indexed and not held by pointer.
            trie.resize(trie.size() + static_cast<size_t>(width), 0);
            parentOf.push_back(state);
            trie[slot] = states++;
         }
         state = trie[slot];
      }
      // A text added twice ends in the same state, and the later kind wins.
      trie[state * width] = -(op + 1);
   }
   /* States are numbered after their parents, so one pass propagates. */
   for (int32_t s = 1; s < states; s++) {
      // With "<" as operator 1 and "<<=" as operator 2, the state for "<<" holds 0 and takes -1
      // from its parent.
      if (trie[s * width] == 0) {
         trie[s * width] = trie[parentOf[s] * width];
      }
   }
   delete[] mOperatorTrie;
   mTrieSize = static_cast<int32_t>(trie.size());
   mOperatorTrie = new int32_t[trie.size()];
   memcpy(mOperatorTrie, trie.data(), sizeof(int32_t) * trie.size());
}

/* Input. */

void
Tokenizer::ResetInput()
{
   mMoreInput = true;
   delete[] mBuffer;
   mBuffer = new char[kBlockSize];
   mBufferSize = kBlockSize;
   mPosition = mFill = 0;
   mLine = mColumn = 1;
   delete[] mScratch;
   mScratch = new char[kScratchStart];
   mScratchSize = kScratchStart;
}

void
Tokenizer::SetReader(IO::Reader *reader)
{
   mReader = reader;
   const char *name = reader ? reader->GetName() : nullptr;
   mSourceName.Assign(String::Copy, name ? name : "");
   ResetInput();
}

void
Tokenizer::ClearReader()
{
   mReader = nullptr;
   mSourceName.AssignEmpty();
   ResetInput();
}

// The buffer must be used up before the call, since Read writes over it from the start.
bool
Tokenizer::Fill()
{
   // Once the end was seen, the reader is not asked again until ResetInput.
   if (!mMoreInput || mReader == nullptr) {
      mMoreInput = false;
      return false;
   }
   for (int32_t empty = 0;; empty++) {
      int32_t count = mReader->Read(mBuffer, mBufferSize);
      if (count == -1) {
         mMoreInput = false;
         return false;
      }
      if (count > 0) {
         mFill = count;
         mPosition = 0;
         return true;
      }
      if (empty >= kMaxEmptyReads) {
         throw new IO::IOException("Read");
      }
   }
}

int
Tokenizer::Refill()
{
   if (!Fill()) {
      return -1;
   }
   // The cast makes byte 0xFF answer 255, so it cannot be mistaken for the -1 that means end of
   // input.
   return static_cast<unsigned char>(mBuffer[mPosition]);
}

void
Tokenizer::ThrowEOF()
{
   throw new IO::EOFException();
}

bool
Tokenizer::HasMoreInput()
{
   return Current() >= 0;
}

int
Tokenizer::Peek()
{
   return Need();
}

int
Tokenizer::Get()
{
   int c = Need();
   mPosition++;
   return c;
}

int
Tokenizer::NextPeek()
{
   Need();
   mPosition++;
   return Need();
}

void
Tokenizer::Skip()
{
   Need();
   mPosition++;
}

void
Tokenizer::SkipWhitespace()
{
   for (;;) {
      int c = Need();
      // The whole entry is compared, flags included: a whitespace character that also carries a
      // flag ends the skipping.
      if (mClassTable[c] != kClassWhitespace) {
         return;
      }
      Advance(c);
   }
}

void
Tokenizer::GrowScratch()
{
   // Sizes run 20, 30, 45, 67. The starting size must be at least 2, or rounding down would never
   // let it grow.
   int32_t size = static_cast<int32_t>(mScratchSize * 1.5);
   char *grown = new char[size];
   memcpy(grown, mScratch, mScratchSize);
   delete[] mScratch;
   mScratch = grown;
   mScratchSize = size;
}

void
Tokenizer::ReadRun(uint32_t mask, String &out)
{
   int32_t length = 0;
   for (;;) {
      int c = Current();
      // End of input just ends the run, so an identifier may be the last thing in the source.
      if (c < 0 || (mClassTable[c] & mask) == 0) {
         break;
      }
      ScratchPut(length++, static_cast<char>(c));
      mPosition++;
      mColumn++;
   }
   if (length == 0) {
      out.Assign(String::Borrowed, String::EmptyLiteral(), 0);
   } else {
      out.Assign(String::Copy, mScratch, length);
   }
}

void
Tokenizer::ReadIdentifier(String &out)
{
   ReadRun(kFlagName, out);
   if (out.IsEmpty()) {
      throw MakeInputException("Missing identifier");
   }
}

// The terminator is consumed but not stored, and no escapes are recognised, so a text read by
// ReadQuoted ends at the first matching quote even after a backslash, unlike one read by
// NextToken.
void
Tokenizer::ReadUntil(char terminator, String &out)
{
   int32_t length = 0;
   for (;;) {
      int c = Need();
      Advance(c);
      if (c == static_cast<unsigned char>(terminator)) {
         break;
      }
      ScratchPut(length++, static_cast<char>(c));
   }
   out.Assign(String::Copy, mScratch, length);
}

void
Tokenizer::ReadQuoted(String &out)
{
   int c = Need();
   uint32_t cls = mClassTable[c] & 0xF;
   if (cls != kClassSingleQuote && cls != kClassDoubleQuote) {
      throw MakeInputException("Expected quote for string literal");
   }
   Advance(c);
   ReadUntil(static_cast<char>(c), out);
}

void
Tokenizer::Expect(const char *literal)
{
   for (const unsigned char *l = reinterpret_cast<const unsigned char *>(literal); *l; l++) {
      int c = Need();
      if (c != *l) {
         // Thrown before Advance, so the line and column are those of the wrong character. The
         // signed cast reports bytes from 0x80 up as negative, 0xE9 as -23.
         throw MakeBadCharException(static_cast<signed char>(c));
      }
      Advance(c);
   }
}

/*
 * A streaming match: the bytes of a partial match are held back; when it
 * breaks, all but the longest suffix that again begins the terminator go
 * to the sink (the failure function of the terminator tells how many).
 */
void
Tokenizer::ScanUntil(StringLib::StringBuffer *sink, const char *terminator)
{
   int32_t length = StringLib::Length(terminator);
   if (length == 0) {
      return;
   }
   std::vector<int32_t> fail(static_cast<size_t>(length) + 1, 0);
   // fail[n] is the length of the longest shorter prefix that also ends the first n bytes; for
   // "-->" fail[2] is 1, while fail[1] and fail[3] are 0.
   for (int32_t i = 1, k = 0; i < length; i++) {
      while (k > 0 && terminator[i] != terminator[k]) {
         k = fail[k];
      }
      if (terminator[i] == terminator[k]) {
         k++;
      }
      fail[i + 1] = k;
   }
   int32_t matched = 0;
   for (;;) {
      int c = Need();
      Advance(c);
      // Input "--->" with terminator "-->": two dashes match, the third breaks the match and keep
      // is 1, so one "-" goes to the sink; the third dash then matches again and ">" completes it.
      while (matched > 0 && static_cast<unsigned char>(terminator[matched]) != c) {
         int32_t keep = fail[matched];
         for (int32_t i = 0; i < matched - keep; i++) {
            sink->Append(terminator[i]);
         }
         matched = keep;
      }
      if (static_cast<unsigned char>(terminator[matched]) == c) {
         if (++matched == length) {
            return;
         }
      } else {
         sink->Append(static_cast<char>(c));
      }
   }
}

void
Tokenizer::CopyText(StringLib::StringBuffer *sink)
{
   for (;;) {
      int c = Current();
      // The stopping character stays unread for the caller, and end of input returns without an
      // exception.
      if (c < 0 || c == '<' || c == '&') {
         return;
      }
      sink->Append(static_cast<char>(c));
      Advance(c);
   }
}

InputException *
Tokenizer::MakeInputException(const char *message) const
{
   return new InputException(message, mSourceName.GetData(), mLine, mColumn);
}

BadCharException *
Tokenizer::MakeBadCharException(int32_t character) const
{
   return new BadCharException(character, mSourceName.GetData(), mLine, mColumn);
}

/* The general scanner. */

void
Tokenizer::ClearToken(Token &token)
{
   // A token must pass through here before its first use, since NextToken and FreeToken may delete
   // whatever text points to. Nothing is freed here, so a token that owns text goes through
   // FreeToken instead.
   memset(&token, 0, sizeof token);
}

void
Tokenizer::FreeToken(Token &token)
{
   delete[] token.text;
   ClearToken(token);
}

void
Tokenizer::TokenPut(Token &token, char c)
{
   // Keeps a byte for the closing null: capacity 50 holds 49 characters, and the fiftieth makes it
   // 75 + 5 = 80.
   if (token.length + 1 >= token.capacity) {
      int32_t capacity = static_cast<int32_t>(token.capacity * 1.5) + 5;
      char *grown = new char[capacity];
      memcpy(grown, token.text, token.length);
      delete[] token.text;
      token.text = grown;
      token.capacity = capacity;
   }
   token.text[token.length++] = c;
   token.text[token.length] = '\0';
}

/* Appends the run of characters with the flag; answers the one after. */
int
Tokenizer::TokenRun(Token &token, uint32_t flag)
{
   int c;
   for (c = Current(); c >= 0 && (mClassTable[c] & flag) != 0; c = Current()) {
      TokenPut(token, static_cast<char>(c));
      Advance(c);
   }
   return c;
}

void
Tokenizer::NextToken(Token &token)
{
   // The token's buffer is reused from call to call, so its text lasts only until the next
   // NextToken on the same token.
   if (token.text == nullptr || token.capacity < 50) {
      delete[] token.text;
      token.text = new char[50];
      token.capacity = 50;
   }
   token.length = 0;
   token.text[0] = '\0';
   int c;
   for (;;) {
      c = Current();
      if (c < 0 || mClassTable[c] != kClassWhitespace) {
         break;
      }
      Advance(c);
   }
   // Borrowed from mSourceName, so it holds only until the reader is changed.
   token.sourceName = mSourceName.GetData();
   token.line = mLine;
   token.column = mColumn;
   if (c < 0) {
      token.kind = mKindOfCategory[kCategoryEnd];
      return;
   }
   uint32_t cls = mClassTable[c] & 0xF;
   int32_t category = cls < 7 ? mCategoryOfClass[cls] : 0;
   if (cls == kClassNumberStart) {
      /* "." starts a number only before a digit. */
      Advance(c);
      // The dot had to be consumed first, because Current shows only one character ahead.
      int next = Current();
      if (next < 0 || (mClassTable[next] & kFlagDigit) == 0) {
         category = kCategoryOperator;
         TokenPut(token, static_cast<char>(c));
         goto scanOperator;
      }
      TokenPut(token, '.');
      goto scanFraction;
   }
   switch (category) {
   case kCategoryName: {
      c = TokenRun(token, kFlagName);
      token.kind = mKindOfCategory[kCategoryName];
      int32_t keyword;
      if (mKeywords->Get(String(String::Borrowed, token.text, token.length), &keyword)) {
         token.kind = keyword;
      }
      return;
   }
   case kCategoryInteger: {
      TokenPut(token, static_cast<char>(c));
      Advance(c);
      c = Current();
      if (token.text[0] == '0' && c == 'x') {
         Advance(c);
         // Drops the leading 0, so "0x1FL" leaves the text "1FL" with the long kind.
         token.length = 0;
         c = TokenRun(token, kFlagHexDigit);
         if (c == 'l' || c == 'L') {
            TokenPut(token, static_cast<char>(c));
            Advance(c);
            token.kind = mKindOfCategory[kCategoryLong];
         } else {
            token.kind = mKindOfCategory[kCategoryInteger];
         }
         return;
      }
      c = TokenRun(token, kFlagDigit);
      if (c == 'l' || c == 'L') {
         TokenPut(token, static_cast<char>(c));
         Advance(c);
         token.kind = mKindOfCategory[kCategoryLong];
         return;
      }
      if (c == '.') {
         TokenPut(token, '.');
         Advance(c);
         goto scanFraction;
      }
      if (c == 'e' || c == 'E') {
         goto scanExponent;
      }
      token.kind = mKindOfCategory[kCategoryInteger];
      return;
   }
   case kCategorySingleQuoted:
   case kCategoryDoubleQuoted: {
      int quote = c;
      Advance(c);
      for (;;) {
         c = Current();
         if (c < 0) {
            throw MakeInputException("EOF in string literal");
         }
         // Only a bare newline is refused; one after a backslash is taken below without this test.
         if (c == '\n') {
            throw MakeInputException("Newline in string literal");
         }
         Advance(c);
         if (c == quote) {
            break;
         }
         if (c == '\\') {
            c = Current();
            if (c < 0) {
               throw MakeInputException("EOF in string literal");
            }
            Advance(c);
            // n, r and t are translated; any other character stands for itself, which is how a
            // quote or a backslash gets into the text.
            c = c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
         }
         TokenPut(token, static_cast<char>(c));
      }
      token.kind = mKindOfCategory[category];
      return;
   }
   default:
      TokenPut(token, static_cast<char>(c));
      Advance(c);
      goto scanOperator;
   }

// Reached from "1." and from ".5" alike. "1.5e-3" takes the 5 here and e, - and 3 below, and ends
// as a fraction; a final f would make it a float.
scanFraction:
   c = TokenRun(token, kFlagDigit);
   if (c == 'e' || c == 'E') {
      goto scanExponent;
   }
   goto floatSuffix;

scanExponent:
   TokenPut(token, static_cast<char>(c));
   Advance(c);
   {
      // The braces keep lower out of scope at floatSuffix, since the goto above may not jump past
      // an initialised variable.
      bool lower = c == 'e';
      c = Current();
      if (lower && (c == '+' || c == '-')) {
         TokenPut(token, static_cast<char>(c));
         Advance(c);
      }
   }
   c = TokenRun(token, kFlagDigit);

floatSuffix:
   c = Current();
   if (c == 'f' || c == 'F') {
      TokenPut(token, static_cast<char>(c));
      Advance(c);
      token.kind = mKindOfCategory[kCategoryFloat];
   } else {
      token.kind = mKindOfCategory[kCategoryFraction];
   }
   return;

scanOperator: {
      /* The first character is consumed and in the token. */
      unsigned char first = static_cast<unsigned char>(token.text[0]);
      int32_t width = mNextSymbol;
      if (mOperatorTrie == nullptr || mSymbolIndex[first] == 0 ||
          mOperatorTrie[static_cast<int32_t>(mSymbolIndex[first])] == 0) {
         throw MakeBadCharException(static_cast<signed char>(first));
      }
      // The root is state 0, so the symbol number alone is the index.
      int32_t state = mOperatorTrie[static_cast<int32_t>(mSymbolIndex[first])];
      for (c = Current(); c >= 0 && mSymbolIndex[c] != 0; c = Current()) {
         int32_t next = mOperatorTrie[state * width + static_cast<int32_t>(mSymbolIndex[c])];
         if (next == 0) {
            break;
         }
         TokenPut(token, static_cast<char>(c));
         Advance(c);
         state = next;
      }
      int32_t mark = mOperatorTrie[state * width];
      // No operator ends on this path: if "->" is the only operator and "-" arrives without ">",
      // the "-" is reported as bad.
      if (mark == 0) {
         throw MakeBadCharException(static_cast<signed char>(first));
      }
      int32_t op = -mark - 1;
      if (mOpLengths[op] != token.length) {
         throw NewRuntimeException("pushBack not implemented");
      }
      token.kind = mOpKinds[op];
      return;
   }
}

} // namespace TokenLib
} // namespace zel
