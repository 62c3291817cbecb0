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
