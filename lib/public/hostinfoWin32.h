/*
 * hostinfoWin32.h --
 *
 *    Host facts of the Windows build beside those of hostinfo.h: the
 *    performance-counter clock, processor speeds, the system's age.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hostinfo.h"

/*
 * Microseconds since the first call in the process, from the performance
 * counter: ((counter * multiplier) >> shift) + addend, the product kept to
 * 96 bits.  A counter the system cannot read is fatal.
 */
uint64_t Hostinfo_ReadRealTime(void);
/*
 * The current and maximum speed of processor `cpu`, or for cpu < 0 the
 * largest of each over all processors.  At least one pointer is given.
 */
bool Hostinfo_GetCpuMhz(int cpu, uint32_t *currentMhz, uint32_t *maxMhz);
/* True on the NT platform from major version 5 on. */
bool IsWindows2000OrAbove(void);

/* The conversion of a counter reading; exposed for its arithmetic's tests. */
typedef struct HostinfoRatio {
   uint32_t multiplier;
   uint32_t shift;
   int64_t addend;
} HostinfoRatio;

/* The ratio from counts at `frequency` starting at `base` to microseconds
 * from 0; false for a frequency the ratio cannot express. */
bool HostinfoRatioFor(int64_t frequency, int64_t base, HostinfoRatio *ratio);
uint64_t HostinfoRatioApply(const HostinfoRatio *ratio, uint64_t counter);
