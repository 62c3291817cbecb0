/*
 * loadDocument.cpp --
 *
 *    The one sequence that turns a reader's text into a document: a node
 *    factory and a loader made for the load and gone after it, whatever
 *    the load throws.
 */

#include "classlib/XMLParseLib/loader.h"

namespace zel {
namespace XMLParseLib {

Node *
LoadDocument(IO::Reader *reader, bool strict, bool keepBreakText)
{
   Evaluator *factory = CreateNodeFactory();
   Loader *loader = CreateLoader(reader, factory);
   loader->SetStrict(strict);
   loader->SetKeepBreakText(keepBreakText);
   Node *document = nullptr;
   try {
      document = loader->Load();
   } catch (...) {
      loader->Discard();
      delete loader;
      delete factory;
      throw;
   }
   delete loader;
   delete factory;
   return document;
}

} // namespace XMLParseLib
} // namespace zel
