/*
 * omnelErrors.h --
 *
 *    The automation library's error codes: unsigned 64-bit, 0 for success.
 *    Every public operation answers one of them; the texts that go with
 *    them live with the library's message table.
 */
#pragma once

#include <stdint.h>

typedef uint64_t OmnelError;

#define OMNEL_OK                     ((OmnelError)0)
#define OMNEL_E_FAIL                 ((OmnelError)1)
#define OMNEL_E_OUT_OF_MEMORY        ((OmnelError)2)
#define OMNEL_E_INVALID_ARG          ((OmnelError)3)
#define OMNEL_E_FILE_NOT_FOUND       ((OmnelError)4)
#define OMNEL_E_FILE_ERROR           ((OmnelError)7)
#define OMNEL_E_FILE_ALREADY_EXISTS  ((OmnelError)12)
#define OMNEL_E_FILE_ACCESS_ERROR    ((OmnelError)13)
#define OMNEL_E_FILE_ALREADY_LOCKED  ((OmnelError)15)
#define OMNEL_E_NOT_FOUND            ((OmnelError)2000)
#define OMNEL_E_TYPE_MISMATCH        ((OmnelError)2001)
#define OMNEL_E_INVALID_XML          ((OmnelError)2002)
