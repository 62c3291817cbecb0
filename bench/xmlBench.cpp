/*
 * The class library's XML loader with its node factory against libxml2
 * building its tree and expat reporting events to empty handlers, on a
 * generated 10 MB document and on a typical handle settings file; and the
 * model's writer on the same documents.  Each figure is bytes per second,
 * the loader's printed beside its two baselines.
 */

#include <benchmark/benchmark.h>

#include <expat.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <string>

#include "classlib/IO/stringReaderImpl.h"
#include "classlib/IO/stringWriter.h"
#include "classlib/NodeLib/node.h"
#include "classlib/NodeLib/nodeType.h"
#include "classlib/XMLParseLib/loader.h"

namespace {

using namespace zel;

/* Elements of a machine inventory with attributes, text and references,
 * nested a few levels, up to about 10 MB. */
const std::string &
LargeDocument()
{
   // The lambda runs once, on the first call, and later calls return the same string. The
   // benchmarks fetch their input before the timed loop, so generating it isn't measured.
   static std::string text = [] {
      std::string t = "<?xml version=\"1.0\"?>\n<inventory>\n";
      // The size is tested before each record is added, so the text ends just past 10,000,000
      // bytes, by at most one record and the closing tag. That takes roughly 40,000 records, which
      // keeps i * 4096 near 160 million, within an int.
      for (int i = 0; t.size() < 10 * 1000 * 1000; i++) {
         std::string n = std::to_string(i);
         t += "<machine id=\"" + n + "\" host=\"host2.example\">\n"
              "  <config file=\"vm" + n + ".ruk\"><disk name=\"disk" + n +
              ".rkdk\" size=\"" + std::to_string(i * 4096) + "\"/></config>\n"
              "  <owner>alice</owner><note>a &amp; b &#x3C; c, line " + n + "</note>\n"
              "  <!-- kept on host1 --><![CDATA[raw <data>]]>\n"
              "</machine>\n";
      }
      return t + "</inventory>";
   }();
   return text;
}

/* A settings file as the handle library writes it: a few groups of
 * string and integer values. */
const std::string &
SettingsFile()
{
   static std::string text = [] {
      std::string t = "<Morwick version=\"1\">\n<VM>";
      for (int g = 0; g < 20; g++) {
         t += "\n<group" + std::to_string(g) + ">";
         // Each group holds ten string and ten integer elements, so twenty groups give 400 values.
         // The integer is g * v: group 19 has 171 in count9.
         for (int v = 0; v < 10; v++) {
            std::string n = std::to_string(v);
            t += "\n<name" + n + " type=\"string\">vm" + n + ".ruk &#x3C;host1&#x3E;</name" + n + ">";
            t += "\n<count" + n + " type=\"integer\">" + std::to_string(g * v) + "</count" + n + ">";
         }
         t += "</group" + std::to_string(g) + ">";
      }
      return t + "</VM></Morwick>";
   }();
   return text;
}

// The reader, factory and loader serve one parse and are deleted here, users before what they use.
// The returned tree outlives them, and the caller must end it with ReleaseTree.
NodeLib::Node *
Load(const std::string &text)
{
   IO::Reader *reader = IO::CreateStringReader(text.data(), (int32_t)text.size());
   XMLParseLib::Evaluator *factory = XMLParseLib::CreateNodeFactory();
   XMLParseLib::Loader *loader = XMLParseLib::CreateLoader(reader, factory);
   NodeLib::Node *document = loader->Load();
   delete loader;
   delete factory;
   delete reader;
   return document;
}

const std::string &
Input(int which)
{
   return which == 0 ? LargeDocument() : SettingsFile();
}

// Call this after the timed loop, when iterations() is final. The byte total is passes times input
// size, so 100 passes over 10,000,000 bytes count as 1,000,000,000; the casts make the product
// 64-bit.
void
Label(benchmark::State &state, int which)
{
   state.SetLabel(which == 0 ? "10 MB document" : "settings file");
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)Input(which).size());
}

void
BM_LoaderNodeFactory(benchmark::State &state)
{
   const std::string &text = Input((int)state.range(0));
   for (auto _ : state) {
      NodeLib::Node *document = Load(text);
      benchmark::DoNotOptimize(document);
      // Releasing the tree inside the loop keeps memory from growing with the iterations and makes
      // teardown part of the figure, as xmlFreeDoc is for libxml2.
      document->ReleaseTree();
   }
   Label(state, (int)state.range(0));
}

void
BM_Libxml2Tree(benchmark::State &state)
{
   const std::string &text = Input((int)state.range(0));
   for (auto _ : state) {
      // XML_PARSE_HUGE lifts the parser's built-in size limits, and XML_PARSE_NONET rules out
      // network fetches that would disturb the timing.
      xmlDocPtr doc = xmlReadMemory(text.data(), (int)text.size(), "bench.xml", nullptr,
                                    XML_PARSE_NONET | XML_PARSE_HUGE);
      benchmark::DoNotOptimize(doc);
      xmlFreeDoc(doc);
   }
   Label(state, (int)state.range(0));
}

// Although empty, the handlers make expat prepare names, attributes and text and call out for each
// event, so the baseline is more than bare scanning.
void XMLCALL
StartElement(void *, const XML_Char *, const XML_Char **)
{
}

void XMLCALL
EndElement(void *, const XML_Char *)
{
}

void XMLCALL
Characters(void *, const XML_Char *, int)
{
}

void
BM_ExpatEvents(benchmark::State &state)
{
   const std::string &text = Input((int)state.range(0));
   for (auto _ : state) {
      // An expat parser handles one document unless it is reset, so each pass creates its own and
      // that cost is timed.
      XML_Parser parser = XML_ParserCreate(nullptr);
      XML_SetElementHandler(parser, StartElement, EndElement);
      XML_SetCharacterDataHandler(parser, Characters);
      // The final 1 marks this buffer as the last piece, so expat also checks that the document is
      // complete.
      XML_Status status = XML_Parse(parser, text.data(), (int)text.size(), 1);
      benchmark::DoNotOptimize(status);
      XML_ParserFree(parser);
   }
   Label(state, (int)state.range(0));
}

// The tree is loaded before the loop and released after it, leaving only the writing timed.
// Throughput counts the bytes produced, which need not equal the input's size, so Label, which
// counts input bytes, isn't used.
void
BM_Writer(benchmark::State &state)
{
   const std::string &text = Input((int)state.range(0));
   NodeLib::Node *document = Load(text);
   int64_t written = 0;
   for (auto _ : state) {
      IO::StringWriter *writer = IO::CreateStringWriter(1 << 20);
      NodeLib::WriteNode(writer, document, false);
      written += writer->GetLength();
      delete writer;
   }
   document->ReleaseTree();
   state.SetLabel(state.range(0) == 0 ? "10 MB document" : "settings file");
   state.SetBytesProcessed(written);
}

} // namespace

// Each Arg becomes state.range(0): 0 runs the large document and 1 the settings file.
BENCHMARK(BM_LoaderNodeFactory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libxml2Tree)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpatEvents)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Writer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
