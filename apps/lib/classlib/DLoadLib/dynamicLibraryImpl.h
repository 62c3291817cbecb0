/*
 * dynamicLibraryImpl.h --
 *
 *    The loader's handle of one library and the base name it was asked by.
 */
#pragma once

#include "classlib/DLoadLib/dynamicLibrary.h"

namespace zel {
namespace DLoadLib {

class DynamicLibraryImpl : public DynamicLibrary
{
public:
   DynamicLibraryImpl(void *handle, const char *baseName);
   void ToString(String &out) const override;
   void *GetSymbol(const char *name) override;

private:
   void *mHandle;
   String mName;
};

} // namespace DLoadLib
} // namespace zel
