/*
 * morwickFileInt.h --
 *
 *    What the settings file's two halves share: the record's allocation
 *    and the creation of an empty file at a path.
 */
#pragma once

#include <string>

#include "morwick/morwickFile.h"

/* A zeroed record with one reference. */
MorwickFile *MorwickFileAlloc(void);
/* Makes every directory along the path (failures ignored) and creates
 * the file exclusively with mode 0600: 0, OMNEL_E_FILE_ALREADY_EXISTS or
 * OMNEL_E_FILE_NOT_FOUND. */
OmnelError MorwickFileCreateEmpty(const char *path);
/* A whole file's bytes, bounded by "morwick.file.maxSize": 4 missing,
 * 13 not readable for lack of access, 7 another read failure, 2002 too
 * large. */
OmnelError MorwickFileReadText(const char *path, std::string &text);
