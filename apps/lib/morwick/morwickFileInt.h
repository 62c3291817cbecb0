/*
 * morwickFileInt.h --
 *
 *    What the settings file's two halves share: the record's allocation
 *    and the creation of an empty file at a path.
 */
#pragma once

#include "morwick/morwickFile.h"

/* A zeroed record with one reference. */
MorwickFile *MorwickFileAlloc(void);
/* Makes every directory along the path (failures ignored) and creates
 * the file exclusively with mode 0600: 0, OMNEL_E_FILE_ALREADY_EXISTS or
 * OMNEL_E_FILE_NOT_FOUND. */
OmnelError MorwickFileCreateEmpty(const char *path);
