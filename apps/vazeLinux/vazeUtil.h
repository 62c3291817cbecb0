/*
 * vazeUtil.h --
 *
 *    Small text helpers of the console's pages.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>

/*
 * Looks for the characters of `set` in `text`, one after the other in the
 * order of `set`: at the first one that occurs, stores the byte position
 * of its first occurrence in *position and returns false.  True when no
 * character of `set` occurs (also for an empty set); *position is then
 * left alone.  Pages use it to refuse names with a forbidden character.
 */
bool VAZEUtil_FindChar(const char *text, const char *set, size_t *position);
