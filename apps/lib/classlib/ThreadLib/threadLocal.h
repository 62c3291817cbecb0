/*
 * threadLocal.h --
 *
 *    A per-thread storage slot holding an untyped pointer, null until the
 *    thread sets it.  A plain slot never frees what it holds; one made with
 *    a cleanup function hands each thread's non-null value to it when the
 *    thread ends, so per-thread helpers do not outlive their thread.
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
_ThreadLocal *CreateThreadLocal(void (*cleanup)(void *value));

} // namespace ThreadLib
} // namespace zel
