/*
 * descriptorInt.h --
 *
 *    The steps of the descriptor code that its files share.
 */
#pragma once

#include "diskDescriptor.h"

/* The lines and the defaults after them; logs the first error. */
DiskLibError DescriptorParseLines(const char *text, size_t length, bool inMemory,
                                  DiskDescriptor *descriptor);
/* The link's data key from the "encryptionKeys" safe; *linkKey NULL when none. */
DiskLibError DescriptorUnlockDataKey(DiskDescriptor *descriptor, uint32_t openFlags,
                                     KeySafeUserRing *keyRing, DiskLibDataKeyList *dataKeyList,
                                     DiskLibDataKey **linkKey);
/* "embedded " for a text inside an extent, else "". */
const char *DescriptorEmbeddedWord(const DiskDescriptor *descriptor);
/*
 * Appends an extent that takes `location` (may be NULL); *allocExtents
 * counts the slots of the array, which grows by doubling.
 */
void DescriptorAppendExtent(DiskDescriptor *descriptor, int32_t *allocExtents, uint32_t type,
                            uint32_t access, uint64_t numSectors, char *location);
