/*
 * threadLocal.h --
 *
 *    A per-thread storage slot holding an untyped pointer, null until the
 *    thread sets it.  The slot never frees what it holds.
 */
#pragma once

#include "classlib/interface.h"

namespace zel {
namespace ThreadLib {

class _ThreadLocal
{
public:
   virtual ~_ThreadLocal() = default;
   /* Throws zel::RuntimeException with the system's text when refused. */
   virtual void Set(void *value) = 0;
   virtual void *Get() = 0;
};

_ThreadLocal *CreateThreadLocal();

} // namespace ThreadLib
} // namespace zel
