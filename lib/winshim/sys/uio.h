/*
 * sys/uio.h (Windows build) --
 *
 *    The scatter-gather vector of the portable core.  Windows has no
 *    readv/writev; the core only needs the record, which it hands to its own
 *    I/O layers.
 */
#pragma once

#include <stddef.h>

struct iovec {
   void *iov_base;
   size_t iov_len;
};
