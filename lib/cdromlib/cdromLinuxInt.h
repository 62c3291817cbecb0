/*
 * cdromLinuxInt.h --
 *
 *    What the two halves of the host back end share: the driver's answer
 *    in an I/O manager code, requests on the drive's two descriptors, the
 *    medium's opening and presence, and the slots implemented in
 *    cdromLinuxRead.cpp.
 */
#pragma once

#include <stdint.h>

#include "cdromInt.h"

#define ATAPI_LGPFX "ATAPI_CDROM: "

static inline bool
Ok(AIOMgrError e)
{
   return AIOMGR_ERROR_KIND(e) == AIOMGR_KIND_SUCCESS;
}

/* The request's return value of a successful code. */
static inline uint32_t
Value(AIOMgrError e)
{
   return (uint32_t)e >> 4;
}

static inline int
Errno(AIOMgrError e)
{
   return AIOMGR_ERROR_KIND(e) == AIOMGR_KIND_ERRNO ? AIOMGR_ERROR_ERRNO(e) : -1;
}

/* A kernel version as major * 4096 + minor. */
static inline int
Kernel(int major, int minor)
{
   return major * 4096 + minor;
}

/* The host's kernel (as the device layer tells it) in that form. */
int CDROMHostKernel(void);

/* A request on the control or the data descriptor; none answers ENOMEDIUM. */
AIOMgrError CDROMHostControl(CDROMDevice *drive, unsigned long request, void *argument);
AIOMgrError CDROMHostData(CDROMDevice *drive, unsigned long request, void *argument);
void CDROMHostCloseData(CDROMDevice *drive);
/* Makes the medium usable: OK, NO_MEDIUM or MEDIUM_CHANGED. */
CDROMStatus CDROMHostOpenMedium(CDROMDevice *drive);
bool CDROMHostIsPresent(CDROMDevice *drive);

/* Slots of cdromLinuxRead.cpp. */
void CDROMHostReadSectors(CDROMDevice *drive, const CDROMIOVector *vector, CDROMDoneFn done,
                          void *doneData);
void CDROMHostStopAudio(CDROMDevice *drive, CDROMDoneFn done, void *doneData);
void CDROMHostPauseResume(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result,
                          CDROMDoneFn done, void *doneData);
void CDROMHostPlayAudio(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result,
                        CDROMDoneFn done, void *doneData);
void CDROMHostPlayAudioMSF(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result,
                           CDROMDoneFn done, void *doneData);
void CDROMHostReadTOC(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result,
                      uint8_t *data, uint32_t allocationLength);
void CDROMHostReadSubChannel(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result,
                             uint8_t *data, uint32_t allocationLength, CDROMDoneFn done,
                             void *doneData);
void CDROMHostReadCD(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result, uint8_t *data,
                     uint32_t bufferLength, bool msf, CDROMDoneFn done, void *doneData);
