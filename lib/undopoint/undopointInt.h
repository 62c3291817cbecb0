/*
 * undopointInt.h --
 *
 *    Internal helpers of the undo point module.
 */
#pragma once

#include "undopoint.h"

/* The configuration's base name without a trailing ".cfg" or ".ruk". */
char *UndopointConfigBase(UndopointInfo *info);
/* The undo point's directory (redoLogDir made absolute). */
char *UndopointWorkingDir(UndopointInfo *info);
/* The content identifier of a disk opened for information only; false when it does not open. */
bool UndopointDiskCID(const char *path, uint32_t openFlags, KeySafeUserRing *keyRing,
                      uint32_t *cid, uint32_t *parentCID);

