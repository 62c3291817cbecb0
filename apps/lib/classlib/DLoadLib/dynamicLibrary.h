/*
 * dynamicLibrary.h --
 *
 *    zel::DLoadLib: shared libraries loaded by base name, for plug-in style
 *    extensions.  LoadLibrary("libfoo") opens "libfoo.so" with every symbol
 *    bound at once and the loader's default search rules; the suffix is
 *    added even when the name already ends in ".so".  The library stays
 *    loaded for the life of the process: destroying the object frees only
 *    its name, so symbol addresses handed out earlier stay usable.
 *
 *    Failures throw (as pointers) DynamicLibraryException, whose message is
 *    the loader's text and which names the library, or its subclass
 *    SymbolNotFoundException, which also names the symbol.  A symbol whose
 *    value is zero counts as missing.
 */
#pragma once

#include "classlib/exceptions.h"
#include "classlib/interface.h"
#include "classlib/StringLib/zelString.h"

namespace zel {
namespace DLoadLib {

class DynamicLibrary : public virtual Interface
{
public:
   virtual void *GetSymbol(const char *name) = 0;
};

class DynamicLibraryException : public Exception
{
public:
   DynamicLibraryException(const char *loaderText, const char *libraryName);
   const String &GetLibraryName() const { return mLibraryName; }

private:
   String mLibraryName;
};

class SymbolNotFoundException : public DynamicLibraryException
{
public:
   SymbolNotFoundException(const char *loaderText, const char *libraryName,
                           const char *symbolName);
   const String &GetSymbolName() const { return mSymbolName; }

private:
   String mSymbolName;
};

/* The caller owns the result. */
DynamicLibrary *LoadLibrary(const char *baseName);

} // namespace DLoadLib
} // namespace zel
