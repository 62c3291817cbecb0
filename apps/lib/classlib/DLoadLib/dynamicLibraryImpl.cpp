/*
 * Wraps dlopen and dlsym, and turns their failures into exceptions that carry the loader's text
 * with the library and symbol names. LoadLibrary makes the object, and GetSymbol then looks names
 * up in its handle. Exceptions are thrown as pointers, so a catch clause must name a pointer type.
 */
#include "classlib/DLoadLib/dynamicLibraryImpl.h"

#include <dlfcn.h>
#include <string>

#include "classlib/StringLib/stringLib.h"

namespace zel {
namespace DLoadLib {

namespace {

const char *
LoaderText()
{
   // dlerror also clears the pending error, so a second call in a row would find none.
   const char *text = dlerror();
   return text != nullptr ? text : "";
}

} // namespace

DynamicLibraryException::DynamicLibraryException(const char *loaderText,
                                                 const char *libraryName)
   : Exception(loaderText),
     mLibraryName(String::Copy, libraryName != nullptr ? libraryName : "")
{
}

SymbolNotFoundException::SymbolNotFoundException(const char *loaderText,
                                                 const char *libraryName,
                                                 const char *symbolName)
   : DynamicLibraryException(loaderText, libraryName),
     mSymbolName(String::Copy, symbolName != nullptr ? symbolName : "")
{
}

DynamicLibraryImpl::DynamicLibraryImpl(void *handle, const char *baseName)
   : mHandle(handle), mName(String::Copy, baseName)
{
}

void
DynamicLibraryImpl::ToString(String &out) const
{
   StringLib::IdentityString(out, this, "DynamicLibraryImpl");
}

void *
DynamicLibraryImpl::GetSymbol(const char *name)
{
   // Drops an error left by an earlier call, so that the text read below belongs to this lookup.
   dlerror();
   void *address = name != nullptr ? dlsym(mHandle, name) : nullptr;
   // A null name and a symbol whose value is null both end here; neither need leave a loader text,
   // hence the fixed one.
   if (address == nullptr) {
      const char *text = dlerror();
      throw new SymbolNotFoundException(text != nullptr ? text : "symbol not found",
                                        mName.GetData(), name);
   }
   return address;
}

DynamicLibrary *
LoadLibrary(const char *baseName)
{
   if (baseName == nullptr) {
      throw new DynamicLibraryException("no library name", "");
   }
   std::string file(baseName);
   file += ".so";
   // RTLD_NOW makes unresolved functions fail here instead of at their first call.
   void *handle = dlopen(file.c_str(), RTLD_NOW);
   if (handle == nullptr) {
      throw new DynamicLibraryException(LoaderText(), baseName);
   }
   return new DynamicLibraryImpl(handle, baseName);
}

} // namespace DLoadLib
} // namespace zel
