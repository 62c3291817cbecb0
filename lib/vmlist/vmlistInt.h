/*
 * vmlistInt.h --
 *
 *    Seams of the VM list file module for its tests.
 */
#pragma once

#include <stdint.h>

/* How the lock retries wait (default: sleep for that many milliseconds);
 * NULL restores the default. */
typedef void (*VMListSleepFn)(uint32_t milliseconds);
void VMListSetSleepFn(VMListSleepFn fn);
