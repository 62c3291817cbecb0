#include <gtest/gtest.h>

TEST(Nothing, X){}
