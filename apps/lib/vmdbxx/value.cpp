#include "vmdbxx/value.h"

#include <cctype>
#include <sstream>

#include "vmdbxx/error.h"

namespace vmdb {

namespace {

template <typename T>
std::string
ToText(T number)
{
   std::ostringstream out;
   out << number;
   return out.str();
}

/*
 * Formatted extraction of one T from the start of the text; whatever follows
 * the number is not looked at.  False when no number could be read or it
 * does not fit T.
 */
template <typename T>
bool
FromText(const std::string &text, T &out)
{
   std::istringstream in(text);
   in >> out;
   return !in.fail() && !in.bad();
}

std::string
ConversionMessage(const char *op, const std::string &text, const char *type)
{
   return std::string("Value::") + op + ": unable to convert value '" + text + "' to " + type;
}

} // namespace

Value::Value(const char *text)
   : mText(text)
{
}

Value::Value(const std::string &text)
   : mText(text)
{
}

Value::Value(int number)
   : mText(ToText(number))
{
}

Value::Value(int64 number)
   : mText(ToText(number))
{
}

Value::Value(bool flag)
   : mText(ToText(flag ? 1 : 0))
{
}

Value::operator int() const
{
   int n = 0;
   if (!FromText(mText, n)) {
      throw Error(ConversionMessage("operator int()", mText, "int"));
   }
   return n;
}

Value::operator unsigned int() const
{
   /*
    * Stream extraction accepts a sign on unsigned types and negates in
    * unsigned arithmetic, so "-1" would read as 4294967295.  A negative
    * count or size is never meant that way: refuse it.
    */
   size_t first = 0;
   while (first < mText.size() && std::isspace(static_cast<unsigned char>(mText[first]))) {
      first++;
   }
   unsigned int n = 0;
   if ((first < mText.size() && mText[first] == '-') || !FromText(mText, n)) {
      throw Error(ConversionMessage("operator unsigned int()", mText, "unsigned int"));
   }
   return n;
}

Value::operator int64() const
{
   int64 n = 0;
   if (!FromText(mText, n)) {
      throw Error(ConversionMessage("operator int64()", mText, "int64"));
   }
   return n;
}

Value::operator bool() const
{
   return static_cast<int>(*this) != 0;
}

Value::operator std::string() const
{
   return mText;
}

} // namespace vmdb
