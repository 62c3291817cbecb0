/*
 * Builds the null-pointer exception by handing its fixed text to Error.
 */
#include "cui/nullPointerError.h"

namespace cui {

NullPointerError::NullPointerError()
   : Error("Null pointer dereference")
{
}

NullPointerError::~NullPointerError() = default;

} // namespace cui
