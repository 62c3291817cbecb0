/*
 * vmdbSecureInt.h --
 *
 *    Helpers shared by the policies' files.
 */
#pragma once

#include <stdarg.h>

#include "vmdbSecure.h"

/* Calls fn with the absolute path of every element of `array` (ending in
 * "/#/"), reading through ctx; stops at the first negative result of fn. */
typedef VmdbResult (*VmdbSecElementFn)(VmdbCtx *ctx, const char *element, void *data);
VmdbResult VmdbSecForEachElement(VmdbCtx *ctx, const char *array, VmdbSecElementFn fn,
                                 void *data);

/* Formats into a path buffer; VMDB_E_INVALID_PATH when it does not fit. */
VmdbResult VmdbSecPath(char *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* The system-log sink. */
void VmdbSecSyslog(int priority, const char *text);

/* Writes one "allow" rule of the standard policy below root. */
VmdbResult VmdbSecWriteRule(VmdbCtx *ctx, const char *root, const char *userGroup,
                            const char *pathGroup, const char *access);
/* Adds a security-group membership below root. */
VmdbResult VmdbSecWriteGroup(VmdbCtx *ctx, const char *root, const char *group,
                             const char *member);
/* Splits an "allow" value into its three tokens; false when fewer. */
bool VmdbSecSplitRule(const char *value, char *g1, char *g2, char *access, size_t size);
