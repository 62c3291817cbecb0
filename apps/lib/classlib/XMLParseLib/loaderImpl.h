/*
 * loaderImpl.h --
 *
 *    zel::XMLParseLib::LoaderImpl: the loader behind CreateLoader.  Its
 *    stack is two parallel arrays, entry kinds and values; a marker entry
 *    holds the loader's own address.  The indexes of the open elements'
 *    markers are also kept apart, so a close tag finds its element at once.
 */
#pragma once

#include <vector>

#include "classlib/XMLParseLib/loader.h"

namespace zel {
namespace XMLParseLib {

class LoaderImpl : public Loader
{
public:
   enum EntryKind {
      kMarker = 0,
      kString = 1,
      kNode = 2,
   };

   LoaderImpl();
   ~LoaderImpl() override;

   void ToString(String &out) const override;
   void SetEvaluator(Evaluator *evaluator) override { mEvaluator = evaluator; }
   Evaluator *GetEvaluator() const override { return mEvaluator; }
   void SetReader(IO::Reader *reader) override;
   IO::Reader *GetReader() const override;
   void ClearReader() override;
   void SetStrict(bool strict) override { mStrict = strict; }
   bool IsStrict() const override { return mStrict; }
   void SetKeepBreakText(bool keep) override { mKeepBreakText = keep; }
   bool GetKeepBreakText() const override { return mKeepBreakText; }
   Node *Load() override;
   void Discard() override;

   int32_t GetCapacity() const { return mCapacity; }
   int32_t GetMaxDepth() const { return mMaxDepth; }

private:
   void Push(EntryKind kind, void *value);
   void PushString(String &text);
   void ReadItem();
   void ReadText();
   void ReadReference();
   void ReadStartTag();
   void ReadAttributes();
   void ReadCloseTag();
   void ReadDeclaration();
   void ReadComment();
   void ReadCData();
   void ReadDocumentType();
   void ReadProcessingInstruction();
   void EndOpenElement(int32_t marker, int32_t childCount);

   bool mStrict;
   bool mKeepBreakText;
   TokenLib::Tokenizer *mTokenizer;
   Evaluator *mEvaluator;
   int32_t *mKinds;
   void **mValues;
   int32_t mCapacity;
   int32_t mTop;
   void *mMarker;
   std::vector<int32_t> mOpen;
   int32_t mMaxDepth;
};

} // namespace XMLParseLib
} // namespace zel
