/*
 * The XML loader over raw bytes, strict or lenient (the first byte
 * chooses): bad input is refused with the library's exceptions only, and a
 * document that loads is written out, loads again from that text, and
 * writes a text of the same length a second time (attributes may come in
 * another order: the map keeps no order of insertion).
 */

#include <cstdint>
#include <cstdlib>
#include <string>

#include "classlib/IO/stringReaderImpl.h"
#include "classlib/IO/stringWriter.h"
#include "classlib/NodeLib/node.h"
#include "classlib/NodeLib/nodeType.h"
#include "classlib/throwable.h"
#include "classlib/XMLParseLib/loader.h"

using namespace zel;

static NodeLib::Node *
Load(const char *data, size_t size, bool strict)
{
   IO::Reader *reader = IO::CreateStringReader(data, (int32_t)size);
   NodeLib::Node *document = nullptr;
   try {
      document = XMLParseLib::LoadDocument(reader, strict);
   } catch (Throwable *e) {
      delete e;
   }
   delete reader;
   return document;
}

static std::string
Written(const NodeLib::Node *node)
{
   IO::StringWriter *writer = IO::CreateStringWriter();
   NodeLib::WriteNode(writer, node, false);
   String text;
   writer->GetString(String::Copy, text);
   delete writer;
   return std::string(text.GetData() ? text.GetData() : "", (size_t)text.GetLength());
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 1 || size > (1 << 20)) {
      return 0;
   }
   bool strict = (data[0] & 1) == 0;
   NodeLib::Node *document = Load(reinterpret_cast<const char *>(data) + 1, size - 1, strict);
   if (document == nullptr) {
      return 0;
   }
   std::string first = Written(document);
   document->ReleaseTree();
   NodeLib::Node *again = Load(first.data(), first.size(), true);
   if (again == nullptr) {
      abort();
   }
   if (Written(again).size() != first.size()) {
      abort();
   }
   again->ReleaseTree();
   return 0;
}
