/*
 * textUtil.cpp --
 *
 *    Text helpers of the model.
 */
#include "cui/textUtil.h"

#include <glib.h>

namespace cui {

std::string
TrimSpace(const std::string &text)
{
   const char *const data = text.data();
   const size_t size = text.size();
   size_t start = size; // first byte of the first non-space character
   size_t end = 0;      // one past the last non-space character
   size_t pos = 0;
   while (pos < size) {
      gunichar c = g_utf8_get_char_validated(data + pos, gssize(size - pos));
      size_t next;
      bool space;
      if (c == gunichar(-1) || c == gunichar(-2)) {
         next = pos + 1; // a malformed byte is text of its own
         space = false;
      } else {
         next = size_t(g_utf8_next_char(data + pos) - data);
         space = g_unichar_isspace(c);
      }
      if (!space) {
         if (start == size) {
            start = pos;
         }
         end = next;
      }
      pos = next;
   }
   return start < end ? text.substr(start, end - start) : std::string();
}

} // namespace cui
