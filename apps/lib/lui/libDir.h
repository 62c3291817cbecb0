/*
 * libDir.h --
 *
 *    The installation's library directory (stock pictures under
 *    "share/pixmaps", help pages under "help"): the preference "libdir".
 */
#pragma once

#include <string>

namespace lui {

static const char DEFAULT_LIB_DIR[] = "/usr/lib/tamric-server-console";

std::string GetLibDir();

} // namespace lui
