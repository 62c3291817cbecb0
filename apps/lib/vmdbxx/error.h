/*
 * error.h --
 *
 *    vmdb::Error: the one exception of the database binding.  Every negative
 *    result of a database call made through the binding becomes one of these
 *    carrying the code and the database's English text for it; the value
 *    conversions throw it with a message of their own and code -1.  Callers
 *    show what() and test GetCode(), e.g. to recognise a cancelled operation.
 */
#pragma once

#include <string>

#include "cui/error.h"

namespace vmdb {

class Error : public cui::Error
{
public:
   /* The database's text for the code. */
   explicit Error(int code);
   /* A message of the binding's own; the code is -1. */
   explicit Error(const std::string &message);
   /* The message, or the database's text for the code when it is empty. */
   Error(int code, const std::string &message);
   ~Error() override;

   virtual int GetCode() const;

private:
   int mCode;
};

} // namespace vmdb
