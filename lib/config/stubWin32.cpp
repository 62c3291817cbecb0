/*
 * stubWin32.cpp --
 *
 *    The entry that stands where the library has no implementation: a
 *    caller that reaches it stops the process with the source line.
 */

#include "config.h"
#include "panic.h"

void
Stub_NotImplemented(void *)
{
   NOT_IMPLEMENTED();
}
