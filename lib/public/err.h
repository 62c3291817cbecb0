/*
 * err.h --
 *
 *    The text of a system error number.  The texts live in a per-thread
 *    buffer until the same thread asks again; neither function changes the
 *    thread's error number, so they can sit in the argument list of the log
 *    line that reports the failure.
 */
#pragma once

/* The system's text for `errorNumber`. */
const char *Err_Errno2String(int errorNumber);
/* The text for the calling thread's current error number. */
const char *Err_ErrString(void);
