/*
 * The character-class tokenizer and the XML loader with its node factory.
 */

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classlib/exceptions.h"
#include "classlib/IO/ioExceptions.h"
#include "classlib/NodeLib/stringNode.h"
#include "classlib/TokenLib/tokenizer.h"
#include "classlib/XMLParseLib/loaderImpl.h"
#include "classlibTestUtil.h"
#include "xmlTestUtil.h"

using namespace zel;
using namespace zel::TokenLib;
using xmltest::Str;

namespace {

/* Hands out its chunks in order; an empty chunk is an answer of 0. */
class ChunkReader : public IO::ReaderImpl
{
public:
   explicit ChunkReader(std::vector<std::string> chunks) : mChunks(std::move(chunks))
   {
      mName.Assign(String::Copy, "chunks");
   }
   // One chunk answers one call, so the test decides where the input is split. A chunk has to fit
   // into max, because the next call moves on to the next chunk.
   int32_t Read(char *buffer, int32_t max) override
   {
      // The end is -1 and stays -1 on later calls. That sets it apart from an empty chunk, whose 0
      // means nothing yet.
      if (mNext >= mChunks.size()) {
         return -1;
      }
      const std::string &chunk = mChunks[mNext++];
      int32_t n = (int32_t)std::min<size_t>(chunk.size(), (size_t)max);
      memcpy(buffer, chunk.data(), (size_t)n);
      return n;
   }
   void Close() override {}

private:
   std::vector<std::string> mChunks;
   size_t mNext = 0;
};

// Tells whether body ended in an EOFException, and deletes it. Other exceptions pass through and
// fail the test.
template <typename F>
bool
MessageOfEof(F body)
{
   try {
      body();
   } catch (IO::EOFException *e) {
      delete e;
      return true;
   }
   return false;
}

// Collects what the tokenizer appends, one character at a time, in a plain string the test can
// compare.
class Sink : public StringLib::StringBuffer
{
public:
   void ToString(String &out) const override { out.Assign(String::Copy, "Sink"); }
   void Append(char c) override { text += c; }
   std::string text;
};

TEST(Tokenizer, ReaderThatAnswersNothingForAWhile)
{
   // Answers of 0 come before, between and after the letters. HasMoreInput must read on through
   // them: taking the first 0 as the end would give an empty text instead of "abc".
   ChunkReader reader({"", "", "", "ab", "", "c"});
   Tokenizer t;
   t.SetReader(&reader);
   std::string read;
   while (t.HasMoreInput()) {
      read += (char)t.Get();
   }
   EXPECT_EQ(read, "abc");
   EXPECT_EQ(MessageOfEof([&] { t.Peek(); }), true);

   ChunkReader none({});
   // The tokenizer had reached the end of its first reader. A new reader starts it afresh, and
   // this one answers -1 at the first call.
   t.SetReader(&none);
   EXPECT_FALSE(t.HasMoreInput());
}

TEST(Tokenizer, ScanUntilKeepsTheTextBeforeTheFirstTerminator)
{
   struct Case {
      const char *input;
      const char *terminator;
      const char *sink;
      const char *rest;
   } cases[] = {
      {"a]]b]]>z", "]]>", "a]]b", "z"},
      {"x]]]>", "]]>", "x]", ""},
      {" a--b -->", "-->", " a--b ", ""},
      {"a---->q", "-->", "a--", "q"},
      {"abab-abac", "abac", "abab-", ""},
   };
   // After a mismatch part of the text may still begin the terminator. In "x]]]>" the third
   // bracket breaks the match, but the last two brackets can still start "]]>", so only one goes
   // to the sink and the result is "x]". In the same way "abab-abac" must not lose its second
   // "ab".
   for (const Case &k : cases) {
      /* One byte a read, so every partial match straddles a refill. */
      std::vector<std::string> bytes;
      for (const char *p = k.input; *p; p++) {
         bytes.emplace_back(1, *p);
      }
      ChunkReader reader(bytes);
      Tokenizer t;
      t.SetReader(&reader);
      Sink sink;
      t.ScanUntil(&sink, k.terminator);
      EXPECT_EQ(sink.text, k.sink) << k.input;
      // What follows the terminator must still be there to read; the terminator itself is in
      // neither part.
      std::string rest;
      while (t.HasMoreInput()) {
         rest += (char)t.Get();
      }
      EXPECT_EQ(rest, k.rest) << k.input;
   }
   // The input ends inside a possible terminator. Two brackets are not the whole of it, so the
   // scan reports the end of input instead of returning.
   ChunkReader open({"abc]]"});
   Tokenizer t;
   t.SetReader(&open);
   Sink sink;
   EXPECT_TRUE(MessageOfEof([&] { t.ScanUntil(&sink, "]]>"); }));
}

TEST(Tokenizer, RunsGrowTheScratchAndCountColumns)
{
   // Longer than the first scratch size of 20, so the run makes it grow by half, rounded down,
   // four times. At 100 the name fits exactly and no further growth follows.
   std::string name(100, 'n');
   ChunkReader reader({name + " x"});
   Tokenizer t;
   t.SetNameChars("n", "");
   t.SetReader(&reader);
   String out;
   t.ReadRun(kFlagName, out);
   EXPECT_EQ(Str(out), name);
   EXPECT_EQ(t.GetScratchSize(), 100);  /* 20, 30, 45, 67, 100 */
   // One past the 100 characters of the run; the growth in between must not disturb the count.
   EXPECT_EQ(t.GetColumn(), 101);
}

TEST(Tokenizer, GeneralScannerTokens)
{
   // The test picks its own numbers from 100 up, so kIf is 109 and kArrow 110. The longest
   // operator gets kArrow + 10, which is 120 and clear of the others.
   enum { kEnd = 100, kName, kOp, kInt, kLong, kFloat, kFrac, kSingle, kDouble, kIf, kArrow, kMinus };
   Tokenizer t;
   t.SetWhitespace(" \n");
   t.SetNameChars("abcdefghijklmnopqrstuvwxyz_", "0123456789");
   t.SetQuoteChars("'", "\"");
   t.SetNumberChars("0123456789", "0123456789abcdefABCDEF");
   int kinds[] = {kEnd, kName, kOp, kInt, kLong, kFloat, kFrac, kSingle, kDouble};
   // The index is the tokenizer's own slot and the value what it reports for it, so the order of
   // kinds must match the order of the slots.
   for (int i = 0; i < 9; i++) {
      t.SetTokenKind(i, kinds[i]);
   }
   t.AddKeyword("if", kIf);
   t.AddOperator("->", kArrow);
   t.AddOperator("-", kMinus);
   // Needed for the "-->x" failure below: three characters match this operator, then the fourth
   // does not, and the tokenizer would have to give back more than it can.
   t.AddOperator("-->>", kArrow + 10);
   // Comes after the last operator is added and before the first token is read.
   t.BuildOperators();

   struct Case {
      const char *input;
      int kind;
      const char *text;
   } cases[] = {
      {"0x1F", kInt, "1F"},
      {"10L", kLong, "10L"},
      {"1.5e-3f", kFloat, "1.5e-3f"},
      {"2.5", kFrac, "2.5"},
      {"7E3", kFrac, "7E3"},
      {".5", kFrac, ".5"},
      {"'a\\tb'", kSingle, "a\tb"},
      {"\"q\\\"\"", kDouble, "q\""},
      {"if", kIf, "if"},
      {"iffy", kName, "iffy"},
      {"->", kArrow, "->"},
      {"- x", kMinus, "-"},
      {"", kEnd, ""},
   };
   // The text is not always the input. The 0x of a hex number is dropped while suffixes such as L
   // and f stay, and strings lose their quotes and have their escapes resolved. "iffy" shows that
   // a keyword counts only when it is the whole name.
   for (const Case &k : cases) {
      ChunkReader reader({k.input});
      t.SetReader(&reader);
      Token token;
      // A token is cleared before it is filled and freed after use, each time round. The failure
      // loop below does the same even though NextToken throws there.
      Tokenizer::ClearToken(token);
      t.NextToken(token);
      EXPECT_EQ(token.kind, k.kind) << k.input;
      // The length is passed explicitly, so the comparison does not depend on a terminator after
      // the text.
      EXPECT_EQ(std::string(token.text, (size_t)token.length), k.text) << k.input;
      Tokenizer::FreeToken(token);
   }

   struct Failure {
      const char *input;
      const char *message;
   } failures[] = {
      {"'ab", "EOF in string literal"},
      {"'a\nb'", "Newline in string literal"},
      {"#", "Bad character"},
      {"-->x", "pushBack not implemented"},
   };
   // The same tokenizer goes on after each failure; setting a new reader is enough to start over.
   for (const Failure &f : failures) {
      ChunkReader reader({f.input});
      t.SetReader(&reader);
      Token token;
      Tokenizer::ClearToken(token);
      std::string message;
      try {
         t.NextToken(token);
      } catch (Throwable *e) {
         message = e->GetMessage();
         delete e;
      }
      EXPECT_EQ(message, f.message) << f.input;
      Tokenizer::FreeToken(token);
   }
}

/* "E:" dump, or "!Class:message" for what the load threw. */
std::string
LoadOutcome(const std::string &text, bool strict)
{
   // Turns a load into one string, so that trees and failures fit in one table. The handlers are
   // tried in order, which is why Throwable stands last: placed earlier it would take the more
   // specific exceptions and hide their class.
   try {
      NodeLib::ElementNode *document = xmltest::LoadDocument(text, strict);
      std::string dump = xmltest::DumpChildren(document);
      // The dump is made while the nodes exist; the tree is released right after it.
      document->ReleaseTree();
      return dump;
   } catch (XMLParseLib::OpenTagException *e) {
      // The message is copied into the string before the exception that holds it is deleted. The
      // handlers below follow the same order.
      std::string m = std::string("!Open:") + e->GetMessage();
      delete e;
      return m;
   } catch (XMLParseLib::CloseTagException *e) {
      std::string m = std::string("!Close:") + e->GetMessage();
      delete e;
      return m;
   } catch (XMLParseLib::AttributeException *e) {
      std::string m = std::string("!Attr:") + e->GetMessage();
      delete e;
      return m;
   } catch (BadCharException *e) {
      std::string m = std::string("!BadChar:") + e->GetMessage();
      delete e;
      return m;
   } catch (InputException *e) {
      std::string m = std::string("!Input:") + e->GetMessage();
      delete e;
      return m;
   } catch (IO::EOFException *e) {
      // The end of input inside a tag, as in "<a", gives no message to compare. An element left
      // open, as in "<a>", is an InputException instead.
      delete e;
      return "!EOF";
   } catch (UnimplementedException *e) {
      std::string m = std::string("!Unimpl:") + e->GetMessage();
      delete e;
      return m;
   } catch (Throwable *e) {
      std::string m = std::string("!Other:") + e->GetMessage();
      delete e;
      return m;
   }
}

TEST(XmlLoader, Cases)
{
   // Says which loader a case is for. Most inputs give the same result either way; strict and
   // lenient part ways over missing end tags and loosely written attributes.
   enum Mode { Both, Strict, Lenient };
   struct Case {
      const char *input;
      Mode mode;
      const char *outcome;
   } cases[] = {
      {"<a/>", Both, "E:a"},
      {"<a></a>", Both, "E:a"},
      {"<a>x</a><b/>", Both, "E:a(T\"x\")E:b"},
      {"<?xml version='1.0'?>\n<a/>", Both, "P:xml{version=1.0}T\"\n\"E:a"},
      {"<a><b></a>", Strict, "!Close:b"},
      {"<a><b></a>", Lenient, "E:a(E:b)"},
      {"<a><b>t</a>", Lenient, "E:a(E:bT\"t\")"},
      {"<a>", Both, "!Input:Premature EOF"},
      {"<?xml version='1.0'?><a>", Both, "!Input:Premature EOF"},
      {"<a", Both, "!EOF"},
      {"</a>", Both, "!Open:a"},
      {"<a x='1'y='2'/>", Strict, "E:a{x=1,y=2}|E:a{y=2,x=1}"},
      {"<a x = '1'/>", Strict, "!Attr:x"},
      {"<a x = '1'/>", Lenient, "E:a{x=1}"},
      {"<a x/>", Strict, "!Attr:x"},
      {"<a x/>", Lenient, "E:a{x=}"},
      {"<a x=1/>", Strict, "!Attr:x"},
      {"<a x=1/>", Lenient, "E:a{x=1}"},
      {"<a v='<&\">'/>", Strict, "E:a{v=<&\">}"},
      {"<a.b>", Both, "!Close:a"},
      {"<1a/>", Both, "E:1a"},
      {"<p:a/>", Both, "E:p:a"},
      {"&amp;", Both, "N:amp"},
      {"&#x41;", Both, "R:41=A"},
      {"&#65;", Both, "R:65=A"},
      {"&#x20AC;", Both, "R:20AC=\xac"},
      {"&#x;", Both, "!Input:Missing hex number"},
      {"&#;", Both, "!Input:Missing number"},
      {"&#x41", Both, "!EOF"},
      {"&#x41 ;", Both, "!Input:Missing ';' delimiter for reference"},
      {"& x;", Both, "!Input:Missing identifier"},
      {"&#x1FFFFFFFF;", Both, "!Other:*"},
      {"<!-- a--b -->", Both, "C\" a--b \""},
      {"<!-x>", Both, "!Input:Unrecognized comment"},
      {"<![CDATA[a]]b]]>", Both, "D\"a]]b\""},
      {"<![CDATA[x]]]>", Both, "D\"x]\""},
      {"<![CDATA[<&]]>", Both, "D\"<&\""},
      {"<![CDATX[", Both, "!BadChar:Bad character"},
      {"<![INCLUDE[", Both, "!Unimpl:INCLUDE"},
      {"<![cdata[", Both, "!Unimpl:cdata"},
      {"<!doctype a>", Both, "!Input:Unknown element"},
      {"<!DOCTYPE root SYSTEM 'r.dtd'>", Both, "DT(root,,r.dtd)"},
      {"<!DOCTYPE root PUBLIC \"p\" 's'>", Both, "DT(root,p,s)"},
      {"<!DOCTYPE root>", Both, "DT(root,,)"},
      {"<!DOCTYPE root [", Both, "!Unimpl:DOCTYPE External Subset"},
      {"<!DOCTYPE root OTHER 'x'>", Both, "!Input:Unexpected external id"},
      {"<!DOCTYPE root SYSTEM x>", Both, "!Input:Expected quote for string literal"},
      {"<!DOCTYPE root SYSTEM 'x' y>", Both, "!Input:Missing '>' for DOCTYPE"},
      {"<?pi a='1'>", Both, "!BadChar:Bad character"},
      {"<a></a >", Both, "E:a"},
      {"<a></a x>", Both, "!Close:a"},
      {"\xe9<a\xe9/>", Both, "!Close:a"},
   };
   for (const Case &k : cases) {
      for (bool strict : {true, false}) {
         // Skips the mode the case is not meant for, so a Both case runs twice and the others
         // once.
         if ((k.mode == Strict && !strict) || (k.mode == Lenient && strict)) {
            continue;
         }
         std::string outcome = LoadOutcome(k.input, strict);
         std::string expected = k.outcome;
         // An expected text has two special forms. A bar separates two accepted answers, used
         // where the attributes may come in either order. A star at the end accepts whatever
         // follows, so "!Other:*" compares only the first seven characters and leaves the message
         // open.
         size_t bar = expected.find('|');
         bool ok = bar == std::string::npos
                      ? (expected.back() == '*'
                            ? outcome.compare(0, expected.size() - 1, expected, 0,
                                              expected.size() - 1) == 0
                            : outcome == expected)
                      : outcome == expected.substr(0, bar) || outcome == expected.substr(bar + 1);
         EXPECT_TRUE(ok) << (strict ? "strict " : "lenient ") << k.input << " gave " << outcome;
      }
   }
}

TEST(XmlLoader, BreakTextAndStackGrowth)
{
   // Loads strictly and varies only whether text made of a mere line break is kept.
   auto loadKeeping = [](const std::string &text, bool keep) {
      NodeLib::ElementNode *d = xmltest::LoadDocument(text, true, keep);
      std::string dump = xmltest::DumpChildren(d);
      d->ReleaseTree();
      return dump;
   };
   // A lone "\n" or "\r\n" between tags is dropped, but the space before the break in the second
   // element makes it ordinary text, which stays whole.
   EXPECT_EQ(loadKeeping("<a>\n</a><b> \n</b><c>\r\n</c>", false), "E:aE:b(T\" \n\")E:c");
   EXPECT_EQ(loadKeeping("<a>\n</a>", true), "E:a(T\"\n\")");

   /* 250 nested and 500 siblings: past the stack's first 200 places. */
   std::string nested, flat = "<r>";
   // 249 open tags, one empty element inside them and 249 end tags make 250 levels.
   for (int i = 0; i < 249; i++) {
      nested += "<n>";
   }
   nested += "<n/>";
   for (int i = 0; i < 249; i++) {
      nested += "</n>";
   }
   for (int i = 0; i < 500; i++) {
      flat += "<i>" + std::to_string(i) + "</i>";
   }
   flat += "</r>";
   for (const std::string &text : {nested, flat}) {
      NodeLib::ElementNode *d = xmltest::LoadDocument(text);
      // The text written back must equal the input exactly, so nothing may be lost or reordered
      // when the stack grows.
      EXPECT_EQ(xmltest::Written(d), text);
      d->ReleaseTree();
   }
}

TEST(XmlLoader, NestingPastTheLimitIsRefused)
{
   std::string deep;
   // None of these elements is closed, so input without a limit would end in "Premature EOF".
   // Getting the nesting message instead shows that the depth is checked while the tags are being
   // opened.
   for (int i = 0; i < 100000; i++) {
      deep += "<d>";
   }
   EXPECT_EQ(LoadOutcome(deep, true), "!Input:Nesting too deep");
   std::string limit;
   // Each round wraps one more element around the text, giving 256 levels. That is the deepest
   // accepted; the extra pair in the last check makes 257 and is refused.
   for (int i = 0; i < 256; i++) {
      limit = "<d>" + limit + "</d>";
   }
   EXPECT_EQ(LoadOutcome(limit, true).substr(0, 4), "E:d(");
   EXPECT_EQ(LoadOutcome("<d>" + limit + "</d>", true), "!Input:Nesting too deep");
}

TEST(XmlLoader, WrittenBackLoadsTheSameTree)
{
   const char *inputs[] = {
      "<a x='say \"hi\"'>&#x41;&#x4a;&#65;&amp;<![CDATA[x]]]><!--c--></a>",
      "<!DOCTYPE r PUBLIC 'p' 's'><?pi a='1'?><r:x/>",
      "<a>t&lt;%01</a>",
   };
   // The written text need not equal the input. What must hold is that it loads to the same tree
   // and that writing that tree again changes nothing.
   for (const char *input : inputs) {
      NodeLib::ElementNode *first = xmltest::LoadDocument(input);
      std::string written = xmltest::Written(first);
      NodeLib::ElementNode *second = xmltest::LoadDocument(written);
      EXPECT_EQ(xmltest::DumpChildren(second), xmltest::DumpChildren(first)) << written;
      EXPECT_EQ(xmltest::Written(second), written);
      // The two trees came from separate loads, so each is released on its own.
      first->ReleaseTree();
      second->ReleaseTree();
   }
}

TEST(XmlLoader, FailuresCarryThePosition)
{
   /* The source name is the tokenizer's, valid while the loader lives. */
   std::string text = "<a>\n  &#x;</a>";
   IO::Reader *reader = IO::CreateStringReader(text.data(), (int32_t)text.size());
   XMLParseLib::Evaluator *factory = XMLParseLib::CreateNodeFactory();
   XMLParseLib::Loader *loader = XMLParseLib::CreateLoader(reader, factory);
   bool thrown = false;
   try {
      loader->Load();
   } catch (InputException *e) {
      // Set in the handler, because the checks there would be passed over silently if Load did not
      // throw.
      thrown = true;
      EXPECT_STREQ(e->GetSourceName(), "<string>");
      EXPECT_EQ(e->GetLine(), 2);
      EXPECT_STREQ(e->GetMessage(), "Missing hex number");
      delete e;
   }
   EXPECT_TRUE(thrown);
   // Load threw, so it returned no document that could be released. Discard is called on the
   // loader before it is deleted, and the factory and reader it was created with go after it.
   loader->Discard();
   delete loader;
   delete factory;
   delete reader;
}

} // namespace
