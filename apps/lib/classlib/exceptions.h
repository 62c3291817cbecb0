/*
 * exceptions.h --
 *
 *    The exception classes of the class library's core.  None adds a field:
 *    they differ only in type, so a handler chooses by class.  Every class
 *    has Throwable's constructors (none, an adopted array, a copied text, a
 *    string whose buffer may be taken over, a constant string).
 *
 *        Throwable
 *          Exception
 *            RuntimeException
 *              IllegalArgumentException
 *              UnimplementedException
 *            NumberFormatException
 *              NumberRangeException
 *            IndexOutOfBoundsException
 */
#pragma once

#include "classlib/throwable.h"

namespace zel {

#define ZEL_EXCEPTION_CLASS(Name, Base) \
   class Name : public Base             \
   {                                    \
   public:                              \
      using Base::Base;                 \
      Name() = default;                 \
   }

ZEL_EXCEPTION_CLASS(Exception, Throwable);
ZEL_EXCEPTION_CLASS(RuntimeException, Exception);
ZEL_EXCEPTION_CLASS(IllegalArgumentException, RuntimeException);
ZEL_EXCEPTION_CLASS(UnimplementedException, RuntimeException);
ZEL_EXCEPTION_CLASS(NumberFormatException, Exception);
ZEL_EXCEPTION_CLASS(NumberRangeException, NumberFormatException);
ZEL_EXCEPTION_CLASS(IndexOutOfBoundsException, Exception);

/* New exceptions for the caller to throw; a null text gives "". */
IllegalArgumentException *NewIllegalArgumentException(const char *text);
RuntimeException *NewRuntimeException(const char *text);
UnimplementedException *NewUnimplementedException(const char *text);
/* Copies the other exception's message. */
RuntimeException *NewRuntimeException(const Throwable *other);
/* The message prefix + ": " + text. */
RuntimeException *NewRuntimeException(const String &prefix, const char *text);

} // namespace zel
