#include "floppyTestUtil.h"
