/*
 * nullPointerError.h --
 *
 *    cui::NullPointerError: thrown where model code would otherwise
 *    dereference an empty pointer or reference (a looked-up object, a
 *    widget, a referenced model object).  Its text is fixed and not
 *    localized, so logs read the same in every language.
 */
#pragma once

#include "cui/error.h"

namespace cui {

class NullPointerError : public Error
{
public:
   NullPointerError();
   ~NullPointerError() override;
};

} // namespace cui
