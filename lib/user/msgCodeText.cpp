/*
 * msgCodeText.cpp --
 *
 *    The message of a result code from a module's table of localizable
 *    messages: apart from the message layer, so that the Windows build,
 *    which has no message layer of its own, has it too.
 */

#include "msg.h"
#include "panic.h"

const char *
Msg_CodeText(const MsgCodeRow *rows, size_t count, unsigned code, const char *unknown)
{
   if (code >= count) {
      return unknown;
   }
   ASSERT(rows[code].code == code);
   return rows[code].msg;
}
