/*
 * err.cpp --
 *
 *    Error number to text, safe to call from any thread.
 */

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "err.h"

const char *
Err_Errno2String(int errorNumber)
{
   static thread_local char buf[256];
   int saved = errno;
   // The GNU strerror_r may return a static text instead of filling buf.
   const char *text = strerror_r(errorNumber, buf, sizeof buf);
   errno = saved;
   return text;
}

const char *
Err_ErrString(void)
{
   return Err_Errno2String(errno);
}
