/*
 * str.h --
 *
 *    Bounded formatting and copying.  Two policies, one per function:
 *      - stop on overflow (Str_Sprintf, Str_Strcpy, Str_Strcat, Str_Strncat
 *        and their wide twins): a result that does not fit is a programming
 *        error and ends the process with "%s:%d Buffer too small 0x%x\n";
 *      - report the cut (Str_Vsnprintf, Str_Snprintf and wide twins): -1 and
 *        a cut, terminated result.
 *    Sizes are destination capacities in elements, terminator included;
 *    lengths exclude the terminator.  The allocating formatters return NULL
 *    when memory runs out and never stop the process.
 */
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <wchar.h>

int StrSprintfWhere(const char *file, int line, char *buf, size_t size, const char *fmt, ...)
   __attribute__((format(printf, 5, 6)));
int Str_Vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
int Str_Snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
char *StrStrcpyWhere(const char *file, int line, char *dst, const char *src, size_t size);
char *StrStrcatWhere(const char *file, int line, char *dst, const char *src, size_t size);
char *StrStrncatWhere(const char *file, int line, char *dst, size_t size, const char *src, size_t n);
char *Str_Asprintf(size_t *length, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
char *Str_Vasprintf(size_t *length, const char *fmt, va_list args);
char *Str_ToLower(char *s);
char *Str_ToUpper(char *s);

int StrSwprintfWhere(const char *file, int line, wchar_t *buf, size_t size, const wchar_t *fmt, ...);
int Str_Vsnwprintf(wchar_t *buf, size_t size, const wchar_t *fmt, va_list args);
int Str_Snwprintf(wchar_t *buf, size_t size, const wchar_t *fmt, ...);
wchar_t *StrWcscpyWhere(const char *file, int line, wchar_t *dst, const wchar_t *src, size_t size);
wchar_t *StrWcscatWhere(const char *file, int line, wchar_t *dst, const wchar_t *src, size_t size);
wchar_t *StrWcsncatWhere(const char *file, int line, wchar_t *dst, size_t size, const wchar_t *src, size_t n);
wchar_t *Str_Aswprintf(size_t *length, const wchar_t *fmt, ...);
wchar_t *Str_Vaswprintf(size_t *length, const wchar_t *fmt, va_list args);

/* The stop-on-overflow functions name the caller's file and line in their
 * fatal message, so they are macros over the *Where forms. */
#define Str_Sprintf(buf, size, ...) StrSprintfWhere(__FILE__, __LINE__, (buf), (size), __VA_ARGS__)
#define Str_Strcpy(dst, src, size) StrStrcpyWhere(__FILE__, __LINE__, (dst), (src), (size))
#define Str_Strcat(dst, src, size) StrStrcatWhere(__FILE__, __LINE__, (dst), (src), (size))
#define Str_Strncat(dst, size, src, n) StrStrncatWhere(__FILE__, __LINE__, (dst), (size), (src), (n))
#define Str_Swprintf(buf, size, ...) StrSwprintfWhere(__FILE__, __LINE__, (buf), (size), __VA_ARGS__)
#define Str_Wcscpy(dst, src, size) StrWcscpyWhere(__FILE__, __LINE__, (dst), (src), (size))
#define Str_Wcscat(dst, src, size) StrWcscatWhere(__FILE__, __LINE__, (dst), (src), (size))
#define Str_Wcsncat(dst, size, src, n) StrWcsncatWhere(__FILE__, __LINE__, (dst), (size), (src), (n))
