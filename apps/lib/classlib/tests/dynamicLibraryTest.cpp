/*
 * Loads a plugin library by its base name and checks both outcomes: symbols that can be used, and
 * failures that carry the names involved. LoadLibrary hands its result to the caller, so the tests
 * hold it in a unique_ptr. Exceptions arrive as pointers, and the catch block that receives one
 * deletes it after reading its names and message.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "classlib/DLoadLib/dynamicLibrary.h"
#include "classlibTestUtil.h"

using classlibtest::Text;
using zel::DLoadLib::DynamicLibrary;
using zel::DLoadLib::DynamicLibraryException;
using zel::DLoadLib::SymbolNotFoundException;

TEST(ClasslibDynamicLibrary, LoadsByBaseNameAndFindsSymbolsThatOutliveTheObject)
{
   std::unique_ptr<DynamicLibrary> library(zel::DLoadLib::LoadLibrary(ZEL_TEST_PLUGIN_BASE));
   auto twice = reinterpret_cast<int (*)(int)>(library->GetSymbol("zelTestPluginTwice"));
   int *value = static_cast<int *>(library->GetSymbol("zelTestPluginValue"));
   zel::String identity;
   library->ToString(identity);
   EXPECT_EQ(Text(identity).rfind("DynamicLibraryImpl", 0), 0u);
   // Destroys the library object before the two pointers are used, so the checks below pass only
   // while the plugin's code and data stay mapped.
   library.reset();
   EXPECT_EQ(twice(21), 42);
   EXPECT_EQ(*value, 42);
}

TEST(ClasslibDynamicLibrary, FailuresNameTheLibraryAndTheSymbol)
{
   std::unique_ptr<DynamicLibrary> library(zel::DLoadLib::LoadLibrary(ZEL_TEST_PLUGIN_BASE));
   try {
      library->GetSymbol("zelTestPluginMissing");
      FAIL() << "no exception";
   } catch (SymbolNotFoundException *e) {
      EXPECT_EQ(Text(e->GetLibraryName()), ZEL_TEST_PLUGIN_BASE);
      EXPECT_EQ(Text(e->GetSymbolName()), "zelTestPluginMissing");
      // Searched, not compared whole, because the rest of the wording is left open here.
      EXPECT_NE(std::string(e->GetMessage()).find("zelTestPluginMissing"), std::string::npos);
      delete e;
   }

   /* The suffix is added even to a name that already has it, and the
    * message is the loader's own text naming the file it tried. */
   const std::string cases[] = {"libzelnosuchlib", std::string(ZEL_TEST_PLUGIN_BASE) + ".so"};
   for (const std::string &base : cases) {
      try {
         zel::DLoadLib::LoadLibrary(base.c_str());
         FAIL() << base;
      } catch (DynamicLibraryException *e) {
         EXPECT_EQ(Text(e->GetLibraryName()), base);
         EXPECT_NE(std::string(e->GetMessage()).find(base + ".so"), std::string::npos)
            << e->GetMessage();
         delete e;
      }
   }
}
