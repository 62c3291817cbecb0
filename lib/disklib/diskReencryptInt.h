/*
 * diskReencryptInt.h --
 *
 *    What the files of re-encryption share.
 */
#pragma once

#include "diskLibReencrypt.h"

/* "<fileName><suffix>" formed from one of the name formats; the caller frees it. */
char *DiskLibReencryptName(const char *format, const char *fileName);
/* Through the file seam. */
int DiskLibReencryptRename(const char *from, const char *to);
int DiskLibReencryptUnlink(const char *path);
/*
 * Copies the data the source's own top link holds (zero grains included)
 * into the destination at the same sectors, reporting progress per chunk.
 */
DiskLibError DiskLibCopyOwnData(DiskLibHandle source, DiskLibHandle destination,
                                DiskLibProgressFunc progress, void *progressData);
void DiskLibReencryptStateFree(DiskLibReencryptState *state);
