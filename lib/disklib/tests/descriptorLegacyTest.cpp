/*
 * descriptorLegacyTest.cpp --
 *
 *    The older line-format descriptor and the descriptors built from a
 *    file's own header values.
 */

#include <gtest/gtest.h>
