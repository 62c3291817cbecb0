/*
 * Holds a message string and lends its characters through what().
 */
#include "cui/error.h"

namespace cui {

Error::Error(const std::string &message)
   : mMessage(message)
{
}

Error::~Error() = default;

const char *
Error::what() const noexcept
{
   return mMessage.c_str();
}

} // namespace cui
