/*
 * posixIO.h --
 *
 *    Whole transfers on a descriptor: the calls go on past short counts and
 *    interruptions; false (errno set, or 0 for an early end) when they
 *    cannot finish.
 */
#pragma once

#include <cstddef>

namespace zel {
namespace IO {

bool WriteFully(int fd, const void *data, size_t length);
bool ReadFully(int fd, void *data, size_t length);

} // namespace IO
} // namespace zel
