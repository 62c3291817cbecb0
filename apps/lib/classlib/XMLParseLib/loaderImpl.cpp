/*
 * Turns markup into evaluator calls by looking at one character at a time, keeping unfinished work
 * on an explicit stack instead of recursing per element. Load repeats ReadItem until the input
 * ends; finished nodes are pushed, and a close tag folds everything above the open element's
 * marker into one node in the marker's slot. mOpen lists the marker indexes, innermost last, and
 * must change in step with the stack. Load begins by resetting the top, so entries left by a
 * failed load have to be released with Discard first.
 */
#include "classlib/XMLParseLib/loaderImpl.h"

#include <cstring>

#include "classlib/exceptions.h"
#include "classlib/NodeLib/node.h"
#include "classlib/StringLib/numbers.h"
#include "classlib/StringLib/stringBuffer.h"
#include "classlib/StringLib/stringLib.h"
#include "runtimeHooks.h"

namespace zel {
namespace XMLParseLib {

using TokenLib::kFlagDigit;
using TokenLib::kFlagHexDigit;
using TokenLib::kFlagName;

namespace {

const int32_t kStackStart = 200;
const int32_t kDefaultMaxDepth = 256;

} // namespace

LoaderImpl::LoaderImpl()
   : mStrict(true), mKeepBreakText(true), mTokenizer(new TokenLib::Tokenizer()),
     mEvaluator(nullptr), mKinds(new int32_t[kStackStart]), mValues(new void *[kStackStart]),
     mCapacity(kStackStart), mTop(0), mMarker(this)
{
   mTokenizer->SetWhitespace(" \t\n\r");
   // The colon counts as a name character, so a prefixed name arrives whole and ReadStartTag
   // splits it.
   mTokenizer->SetNameChars("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_%:-",
                            "0123456789");
   mTokenizer->SetQuoteChars("'", "\"");
   mTokenizer->SetNumberChars("0123456789", "0123456789abcdefABCDEF");
   int32_t depth = Preference_GetLong(kDefaultMaxDepth, "zel.xml.maxDepth");
   // A setting of zero or less falls back to 256, so at least one element can always be opened.
   mMaxDepth = depth > 0 ? depth : kDefaultMaxDepth;
}

// Frees the arrays but not what their entries point to: pending entries are Discard's work, and
// the evaluator stays with whoever supplied it.
LoaderImpl::~LoaderImpl()
{
   delete mTokenizer;
   delete[] mKinds;
   delete[] mValues;
}

void
LoaderImpl::ToString(String &out) const
{
   StringLib::IdentityString(out, this, "LoaderImpl");
}

void
LoaderImpl::SetReader(IO::Reader *reader)
{
   mTokenizer->SetReader(reader);
}

IO::Reader *
LoaderImpl::GetReader() const
{
   return mTokenizer->GetReader();
}

void
LoaderImpl::ClearReader()
{
   mTokenizer->ClearReader();
}

// Appends one entry, growing both arrays together so that they stay parallel. A null value takes
// no slot, which lets an evaluator return null for a finished construct to leave it out of the
// content.
void
LoaderImpl::Push(EntryKind kind, void *value)
{
   if (value == nullptr) {
      return;
   }
   if (mTop + 1 > mCapacity) {
      // Grows by half, so a full stack of 200 goes to 300. The check below covers rounding that
      // gains nothing, as when 1 * 1.5 truncates to 1.
      int32_t capacity = static_cast<int32_t>(mTop * 1.5);
      if (capacity <= mTop) {
         capacity = mTop + 1;
      }
      int32_t *kinds = new int32_t[capacity];
      void **values = new void *[capacity];
      memcpy(kinds, mKinds, sizeof(int32_t) * mTop);
      memcpy(values, mValues, sizeof(void *) * mTop);
      delete[] mKinds;
      delete[] mValues;
      mKinds = kinds;
      mValues = values;
      mCapacity = capacity;
   }
   mKinds[mTop] = kind;
   mValues[mTop] = value;
   mTop++;
}

/* The stack takes the text's bytes over (a copy only if it did not own them). */
void
LoaderImpl::PushString(String &text)
{
   Push(kString, text.Detach());
}

Node *
LoaderImpl::Load()
{
   mTop = 0;
   mOpen.clear();
   while (mTokenizer->HasMoreInput()) {
      ReadItem();
   }
   // Input ended inside an element. Otherwise markers and names have all been folded away, and the
   // entries left are the top-level nodes.
   if (!mOpen.empty()) {
      throw mTokenizer->MakeInputException("Premature EOF");
   }
   int32_t count = mTop;
   // The entries become the evaluator's with this call, so the top is cleared first; a Discard
   // after a throw then releases nothing twice.
   mTop = 0;
   return mEvaluator->EndDocument(mValues, count);
}

// Releases by kind: names and attribute strings are arrays freed here, nodes go back through the
// evaluator, and markers own nothing. With the top reset, a second call does nothing.
void
LoaderImpl::Discard()
{
   for (int32_t i = 0; i < mTop; i++) {
      if (mKinds[i] == kString) {
         delete[] static_cast<char *>(mValues[i]);
      } else if (mKinds[i] == kNode) {
         mEvaluator->ReleaseNode(static_cast<Node *>(mValues[i]));
      }
   }
   mTop = 0;
   mOpen.clear();
}

// Peek leaves the current character in place, while NextPeek moves past it and shows the following
// one. After "<" the start-tag branch therefore already stands on the name's first character,
// while the other branches must skip their "/", "?" or "!".
void
LoaderImpl::ReadItem()
{
   int c = mTokenizer->Peek();
   if (c == '<') {
      c = mTokenizer->NextPeek();
      if (c == '/') {
         mTokenizer->Skip();
         ReadCloseTag();
      } else if (c == '?') {
         mTokenizer->Skip();
         ReadProcessingInstruction();
      } else if (c == '!') {
         mTokenizer->Skip();
         ReadDeclaration();
      } else {
         ReadStartTag();
      }
   } else if (c == '&') {
      ReadReference();
   } else {
      ReadText();
   }
}

void
LoaderImpl::ReadText()
{
   StringLib::StringBuffer *sink = nullptr;
   Node *node = nullptr;
   mEvaluator->BeginText(&sink, &node);
   try {
      mTokenizer->CopyText(sink);
   } catch (...) {
      // The node is not on the stack yet, so Discard could not find it; it has to be released
      // here.
      mEvaluator->ReleaseNode(node);
      throw;
   }
   // Drops text that is exactly one line break, "\n" or "\r\n". A longer run such as "\n  " is
   // kept whole.
   if (!mKeepBreakText) {
      String text;
      node->GetValue(text);
      if ((text.GetLength() == 1 && text.GetData()[0] == '\n') ||
          (text.GetLength() == 2 && text.GetData()[0] == '\r' && text.GetData()[1] == '\n')) {
         mEvaluator->ReleaseNode(node);
         return;
      }
   }
   Push(kNode, mEvaluator->EndText(sink, node));
}

// Handles &name;, &#65; and &#x41;. The two numeric forms both give value 65, but the evaluator
// also receives the digits as written, "65" or "41". Only a lower-case x selects hex: a capital X
// finds no decimal digits and fails with "Missing number". Entity names are passed on without a
// lookup.
void
LoaderImpl::ReadReference()
{
   mTokenizer->Skip();
   int c = mTokenizer->Peek();
   if (c == '#') {
      mTokenizer->Skip();
      String digits;
      int32_t value;
      if (mTokenizer->Peek() == 'x') {
         mTokenizer->Skip();
         mTokenizer->ReadRun(kFlagHexDigit, digits);
         if (digits.IsEmpty()) {
            throw mTokenizer->MakeInputException("Missing hex number");
         }
         value = StringLib::ParseHex(digits.GetData(), digits.GetLength());
      } else {
         mTokenizer->ReadRun(kFlagDigit, digits);
         if (digits.IsEmpty()) {
            throw mTokenizer->MakeInputException("Missing number");
         }
         value = StringLib::ParseInt(digits.GetData(), digits.GetLength());
      }
      if (mTokenizer->Peek() != ';') {
         throw mTokenizer->MakeInputException("Missing ';' delimiter for reference");
      }
      mTokenizer->Skip();
      Push(kNode, mEvaluator->CharacterReference(value, digits));
      return;
   }
   String name;
   mTokenizer->ReadIdentifier(name);
   if (mTokenizer->Peek() != ';') {
      throw mTokenizer->MakeInputException("Missing ';' delimiter for reference");
   }
   mTokenizer->Skip();
   Push(kNode, mEvaluator->EntityReference(name));
}

void
LoaderImpl::ReadStartTag()
{
   String name;
   mTokenizer->ReadIdentifier(name);
   // Checked before anything is pushed, so a refused element leaves no trace on the stack. With
   // the default limit, 256 elements may be open and the next start tag throws.
   if (static_cast<int32_t>(mOpen.size()) >= mMaxDepth) {
      throw mTokenizer->MakeInputException("Nesting too deep");
   }
   int32_t marker = mTop;
   // The colon and the length are taken now because PushString detaches the text from name.
   int32_t colon = name.IndexOf(':');
   int32_t length = name.GetLength();
   // The marker needs a non-null value, since Push would skip null and every later offset from the
   // marker would be off by one. The layout is marker, name at marker + 1, then attribute strings
   // from marker + 2.
   Push(kMarker, mMarker);
   PushString(name);
   mOpen.push_back(marker);

   /* The parts borrow the name's bytes, which the stack now holds. */
   const char *nameText = static_cast<const char *>(mValues[marker + 1]);
   String prefix, localName;
   // For "ns:item" the colon is at 2 and the length is 7, giving the prefix "ns" and a local name
   // of 7 - 2 - 1 = 4 bytes, "item".
   if (colon >= 0) {
      prefix.Assign(String::Borrowed, nameText, colon);
      localName.Assign(String::Borrowed, nameText + colon + 1, length - colon - 1);
   } else {
      localName.Assign(String::Borrowed, nameText, length);
   }
   // This may reallocate mValues, but the borrowed parts point into the name's own array, which
   // does not move.
   ReadAttributes();
   int32_t first = marker + 2;
   Node *element = mEvaluator->BeginElement(colon >= 0 ? &prefix : nullptr, localName, mValues,
                                            first, mTop - first);
   // The attribute strings now belong to the evaluator, so their slots are reused and the element
   // lands at marker + 2. It must not be null: Push would skip it, and the end of the element
   // reads its node from that slot.
   mTop = first;
   Push(kNode, element);

   int c = mTokenizer->Peek();
   if (c == '>') {
      mTokenizer->Skip();
      return;
   }
   // For "<a/>" the top is marker + 3 at this point, so the element ends with zero children.
   if (c == '/' && mTokenizer->NextPeek() == '>') {
      mTokenizer->Skip();
      EndOpenElement(marker, mTop - (marker + 3));
      return;
   }
   // Any other character here is an error, reported with the local name alone. The open element
   // stays on the stack for Discard.
   String text(String::Copy, localName);
   throw new CloseTagException(text.GetData());
}

// Pushes name and value pairs until no name can be read, leaving the caller to judge the character
// that stopped it. Both halves are read before either is pushed, so a syntax error never leaves a
// name without its value.
void
LoaderImpl::ReadAttributes()
{
   for (;;) {
      mTokenizer->SkipWhitespace();
      String name;
      mTokenizer->ReadRun(kFlagName, name);
      if (name.IsEmpty()) {
         return;
      }
      String value;
      // Strict form allows no space around "=". The value runs to the same quote that opened it,
      // so the other quote may appear inside.
      if (mStrict) {
         if (mTokenizer->Peek() != '=') {
            throw new AttributeException(String(String::Copy, name).GetData());
         }
         mTokenizer->Skip();
         int quote = mTokenizer->Peek();
         if (quote != '"' && quote != '\'') {
            throw new AttributeException(String(String::Copy, name).GetData());
         }
         mTokenizer->Skip();
         mTokenizer->ReadUntil(static_cast<char>(quote), value);
      } else {
         // Lenient form skips at most one space on each side of "=". A name without "=" gets an
         // empty value, so "disabled checked" yields two attributes; an unquoted value such as
         // left ends at the first character that is not a name character.
         int c = mTokenizer->Peek();
         if (c == ' ') {
            c = mTokenizer->NextPeek();
         }
         if (c == '=') {
            c = mTokenizer->NextPeek();
            if (c == ' ') {
               c = mTokenizer->NextPeek();
            }
            if (c == '"' || c == '\'') {
               mTokenizer->Skip();
               mTokenizer->ReadUntil(static_cast<char>(c), value);
            } else {
               mTokenizer->ReadRun(kFlagName, value);
            }
         }
      }
      PushString(name);
      PushString(value);
   }
}

/* Ends the element whose marker is at `marker` with the childCount entries
 * above its node, and leaves the result where the marker was. */
void
LoaderImpl::EndOpenElement(int32_t marker, int32_t childCount)
{
   Node *element = static_cast<Node *>(mValues[marker + 2]);
   Node *done = mEvaluator->EndElement(element, mValues, marker + 3, childCount);
   delete[] static_cast<char *>(mValues[marker + 1]);
   // The children went to EndElement and the name is freed, so the whole group collapses. With
   // marker 5 and two children at 8 and 9, the top drops from 10 to 5 and the result is pushed at
   // 5.
   mTop = marker;
   // Both callers pass the innermost open element, so the last index is this marker.
   mOpen.pop_back();
   Push(kNode, done);
}

// Compares the tag with the innermost open element. Strict mode accepts only that one; lenient
// mode ends each element that does not match and tries the next one outward. When none is left,
// the close tag has no partner and OpenTagException carries its name.
void
LoaderImpl::ReadCloseTag()
{
   String name;
   mTokenizer->ReadIdentifier(name);
   for (;;) {
      if (mOpen.empty()) {
         String text(String::Copy, name);
         throw new OpenTagException(text.GetData());
      }
      int32_t marker = mOpen.back();
      const char *openName = static_cast<const char *>(mValues[marker + 1]);
      // The qualified names must agree byte for byte, prefix and case included. Comparing lengths
      // first keeps "item" from matching "items".
      if (StringLib::Length(openName) == name.GetLength() &&
          memcmp(openName, name.GetData(), name.GetLength()) == 0) {
         mTokenizer->SkipWhitespace();
         if (mTokenizer->Peek() != '>') {
            String text(String::Copy, name);
            throw new CloseTagException(text.GetData());
         }
         mTokenizer->Skip();
         EndOpenElement(marker, mTop - (marker + 3));
         return;
      }
      if (mStrict) {
         // The message names the element still open, not the close tag that was read.
         throw new CloseTagException(openName);
      }
      /* Lenient: the open element ends empty where it began, and what was
       * read as its content follows it as siblings. */
      Node *element = static_cast<Node *>(mValues[marker + 2]);
      Node *done = mEvaluator->EndElement(element, mValues, 0, 0);
      delete[] static_cast<char *>(mValues[marker + 1]);
      // For "<a><b>x</a>", b has its marker at 3, name at 4 and node at 5, with x at 6 and the top
      // at 7. The node moves to 3, x to 4 and the top to 5, so a then closes with two children, b
      // and x. The ranges can overlap, hence memmove.
      mKinds[marker] = kNode;
      mValues[marker] = done;
      memmove(mKinds + marker + 1, mKinds + marker + 3, sizeof(int32_t) * (mTop - marker - 3));
      memmove(mValues + marker + 1, mValues + marker + 3, sizeof(void *) * (mTop - marker - 3));
      mTop -= 2;
      // Outer markers lie below this one, so the shift leaves their saved indexes correct.
      mOpen.pop_back();
      if (done == nullptr) {
         /* Nothing to keep in the marker's place. */
         memmove(mKinds + marker, mKinds + marker + 1, sizeof(int32_t) * (mTop - marker - 1));
         memmove(mValues + marker, mValues + marker + 1, sizeof(void *) * (mTop - marker - 1));
         mTop--;
      }
   }
}

void
LoaderImpl::ReadDeclaration()
{
   int c = mTokenizer->Peek();
   if (c == '-') {
      if (mTokenizer->NextPeek() != '-') {
         throw mTokenizer->MakeInputException("Unrecognized comment");
      }
      mTokenizer->Skip();
      ReadComment();
      return;
   }
   if (c == '[') {
      if (mTokenizer->NextPeek() == 'C') {
         // NextPeek has already consumed the "[", so the expected text starts at the "C". Any
         // other bracketed section is refused as unimplemented, with its keyword as the message.
         mTokenizer->Expect("CDATA[");
         ReadCData();
         return;
      }
      mTokenizer->SkipWhitespace();
      String name;
      mTokenizer->ReadIdentifier(name);
      String text(String::Copy, name);
      throw NewUnimplementedException(text.GetData());
   }
   String name;
   mTokenizer->ReadIdentifier(name);
   // The match is case-sensitive, and testing the length first keeps memcmp within the name.
   if (name.GetLength() == 7 && memcmp(name.GetData(), "DOCTYPE", 7) == 0) {
      ReadDocumentType();
      return;
   }
   throw mTokenizer->MakeInputException("Unknown element");
}

void
LoaderImpl::ReadComment()
{
   StringLib::StringBuffer *sink = nullptr;
   Node *node = nullptr;
   mEvaluator->BeginComment(&sink, &node);
   try {
      mTokenizer->ScanUntil(sink, "-->");
   } catch (...) {
      // As with text, the unfinished node is known only here until it is pushed.
      mEvaluator->ReleaseNode(node);
      throw;
   }
   Push(kNode, mEvaluator->EndComment(sink, node));
}

void
LoaderImpl::ReadCData()
{
   StringLib::StringBuffer *sink = nullptr;
   Node *node = nullptr;
   mEvaluator->BeginCData(&sink, &node);
   try {
      // The section bypasses ReadItem, so "<" and "&" start no markup inside it.
      mTokenizer->ScanUntil(sink, "]]>");
   } catch (...) {
      mEvaluator->ReleaseNode(node);
      throw;
   }
   Push(kNode, mEvaluator->EndCData(sink, node));
}

// Accepts a root name alone, SYSTEM with one quoted identifier, or PUBLIC with two, the public one
// first. Identifiers not given stay empty, and the subset passed on is null because "[" is
// refused.
void
LoaderImpl::ReadDocumentType()
{
   mTokenizer->SkipWhitespace();
   String root;
   mTokenizer->ReadIdentifier(root);
   mTokenizer->SkipWhitespace();
   String publicId, systemId;
   int c = mTokenizer->Peek();
   if (c == '>') {
      mTokenizer->Skip();
   } else if (c == '[') {
      throw NewUnimplementedException("DOCTYPE External Subset");
   } else {
      String keyword;
      mTokenizer->ReadIdentifier(keyword);
      if (keyword.GetLength() == 6 && memcmp(keyword.GetData(), "SYSTEM", 6) == 0) {
         mTokenizer->SkipWhitespace();
         mTokenizer->ReadQuoted(systemId);
      } else if (keyword.GetLength() == 6 && memcmp(keyword.GetData(), "PUBLIC", 6) == 0) {
         mTokenizer->SkipWhitespace();
         mTokenizer->ReadQuoted(publicId);
         mTokenizer->SkipWhitespace();
         mTokenizer->ReadQuoted(systemId);
      } else {
         throw mTokenizer->MakeInputException("Unexpected external id");
      }
      mTokenizer->SkipWhitespace();
      if (mTokenizer->Peek() != '>') {
         throw mTokenizer->MakeInputException("Missing '>' for DOCTYPE");
      }
      mTokenizer->Skip();
   }
   Push(kNode, mEvaluator->DocumentType(root, publicId, systemId, nullptr));
}

void
LoaderImpl::ReadProcessingInstruction()
{
   String target;
   mTokenizer->ReadIdentifier(target);
   // Attributes are gathered above the current top as for a start tag, but without a marker, since
   // nothing nests inside. For version="1.0" the range holds two strings; the top then returns to
   // first and the node takes their place.
   int32_t first = mTop;
   ReadAttributes();
   mTokenizer->Expect("?>");
   Node *node = mEvaluator->ProcessingInstruction(target, mValues, first, mTop - first);
   mTop = first;
   Push(kNode, node);
}

// The caller deletes the loader. The evaluator is only borrowed and must outlive any Load or
// Discard.
Loader *
CreateLoader(IO::Reader *reader, Evaluator *evaluator)
{
   LoaderImpl *loader = new LoaderImpl();
   loader->SetEvaluator(evaluator);
   loader->SetReader(reader);
   return loader;
}

} // namespace XMLParseLib
} // namespace zel
