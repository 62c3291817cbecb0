/*
 * error.h --
 *
 *    cui::Error: the one base of every failure the UI model reports.  It
 *    carries a message that is ready to show (already localized, or plain
 *    English where a caller says so), so a caller that only displays the
 *    failure catches `const cui::Error&` and shows what().  The families
 *    derived from it (null pointers, database errors, automation errors) add
 *    a code for callers that must tell failures apart.
 *
 *    Thrown by value, caught by reference; copying copies the message.
 */
#pragma once

#include <exception>
#include <string>

namespace cui {

class Error : public std::exception
{
public:
   explicit Error(const std::string &message);
   ~Error() override;

   const char *what() const noexcept override;

private:
   std::string mMessage;
};

} // namespace cui
