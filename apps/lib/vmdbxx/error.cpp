#include "vmdbxx/error.h"

#include "vmdbPath.h"

namespace vmdb {

Error::Error(int code)
   : cui::Error(Vmdb_GetErrorText(code)),
     mCode(code)
{
}

Error::Error(const std::string &message)
   : cui::Error(message),
     mCode(-1)
{
}

Error::Error(int code, const std::string &message)
   : cui::Error(message.empty() ? std::string(Vmdb_GetErrorText(code)) : message),
     mCode(code)
{
}

Error::~Error() = default;

int
Error::GetCode() const
{
   return mCode;
}

} // namespace vmdb
