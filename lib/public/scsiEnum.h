/*
 * scsiEnum.h --
 *
 *    Enumeration of the SCSI units of a storage network, which block-list
 *    disks open their units through.  This platform has none: every call
 *    answers that the operation is not available (or nothing), and never
 *    stops the program, so that opening such a disk fails with an error
 *    the user can read.  The calls keep no state.
 */
#pragma once

#include <stdint.h>

typedef enum ScsiEnumError {
   SCSIENUM_SUCCESS = 0,
   SCSIENUM_NOT_IMPLEMENTED = 1,
} ScsiEnumError;

/* Prepares the enumeration. */
ScsiEnumError ScsiEnum_Init(void);
void ScsiEnum_Exit(void);
/* Whether the unit's device may be opened; `flags` is 0. */
ScsiEnumError ScsiEnum_PrepareLun(const char *lunName, uint32_t flags);
/* A new device path the caller frees, or NULL. */
char *ScsiEnum_GetLunPath(const char *lunName);
void ScsiEnum_ReleaseLun(const char *lunName);

/* The code's text; never freed. */
const char *ScsiEnum_ErrorText(ScsiEnumError error);
