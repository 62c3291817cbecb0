/*
 * hostinfoInt.h --
 *
 *    The pieces of the host-information module that work on plain values,
 *    so that they can be driven with values the running host cannot give.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct HostinfoOSVersionInfo {
   char release[65];
   int major, minor, patch;
   bool smp;
} HostinfoOSVersionInfo;

/* Parses a kernel release ("2.6.9-11.ELsmp") and version text ("#1 SMP ...").
 * False when the release does not start with three numbers. */
bool HostinfoParseOSVersion(const char *release, const char *version, HostinfoOSVersionInfo *out);

/* The monotonic clock: the wall-clock reading at the last correction, the
 * clock value it was mapped to, and the last value handed out. */
typedef struct HostinfoClock {
   int64_t correctionReading;
   int64_t correctionValue;
   int64_t last;
} HostinfoClock;

/* The clock's next value for a wall-clock reading of `nowUS`. */
int64_t HostinfoClockAdvance(HostinfoClock *clock, int64_t nowUS);

/* Total memory, rounded as the machine sizes are, in 4096-byte pages. */
unsigned HostinfoMaxMemoryPages(uint64_t totalBytes);

/* Lines of `path` that begin with "processor"; -1 when it cannot be opened. */
int HostinfoCountProcessors(const char *path);

/* The number after `key` in a meminfo-style file. */
bool HostinfoMeminfoValueIn(const char *path, const char *key, unsigned *value);
