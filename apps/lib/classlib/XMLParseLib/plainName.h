/*
 * plainName.h --
 *
 *    Names the loader reads back as the same element name: one or more of
 *    letters, digits, "_", "%" and "-".  Files that use outside names as
 *    element names refuse any other.
 */
#pragma once

namespace zel {
namespace XMLParseLib {

bool IsPlainName(const char *name);

} // namespace XMLParseLib
} // namespace zel
