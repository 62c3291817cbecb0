/*
 * value.h --
 *
 *    vmdb::Value: a node value in the only form the database keeps, text.
 *    Numbers and booleans become text and back here and nowhere else:
 *    integers in plain signed decimal, booleans as "1" and "0" (the texts
 *    the database's own boolean accessors write and read).
 *
 *    Reading a number takes the longest number at the start of the text,
 *    after white space, and ignores what follows ("12abc" is 12).  A text
 *    that does not start with a number, or a number out of the target
 *    type's range, throws vmdb::Error (code -1) and leaves the value as it
 *    was.  The unsigned reading refuses a minus sign rather than wrapping
 *    "-1" round to the largest unsigned value.
 */
#pragma once

#include <cstdint>
#include <string>

namespace vmdb {

typedef int64_t int64;

class Value
{
public:
   Value(const char *text);
   Value(const std::string &text);
   Value(int number);
   Value(int64 number);
   Value(bool flag);

   operator int() const;
   operator unsigned int() const;
   operator int64() const;
   /* The int reading compared with 0; "true" or "" fail as ints do. */
   operator bool() const;
   operator std::string() const;

private:
   std::string mText;
};

} // namespace vmdb
