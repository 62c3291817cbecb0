/*
 * morwickMetadata.h --
 *
 *    Client metadata: named text attributes and a bounded history of
 *    events that client programs keep with a persistent object (a VM's
 *    extended file, a team, a script).  It lives in the group
 *    "ClientMetaData" inside the owner's group:
 *
 *        ClientMetaData
 *           MaxEvents (integer, once set; 2 when absent)
 *           clientMetaDataAttributes: one string per attribute
 *           HistoryEventList: HistoryEvent groups, oldest first, each
 *              EventType, Description, StartTime, StopTime, Result
 *
 *    A ClientMetadata handle (type 11) shares its owner's lock.  Changes
 *    are made on a working copy (the owner's copy holds one); called on
 *    any other handle they answer 1.  MaxEvents (property 2600) below 0
 *    is refused with 6001; with 0 no event is kept.
 */
#pragma once

#include <stdint.h>

#include "morwick/morwickFile.h"
#include "morwick/morwickHandles.h"

typedef struct MorwickMetadataRecord {
   MorwickHandleState *owner;
   MorwickGroup *attributes;
   MorwickGroup *history;
} MorwickMetadataRecord;

void MorwickMetadata_RegisterType(void);

OmnelError MorwickMetadata_Create(MorwickFile *file, MorwickGroup *ownerGroup,
                                  MorwickHandleState *owner, MorwickHandle *out);
OmnelError MorwickMetadata_Open(MorwickFile *file, MorwickGroup *ownerGroup,
                                MorwickHandleState *owner, MorwickHandle *out);
OmnelError MorwickMetadata_Reattach(MorwickHandle metadata, MorwickFile *file,
                                    MorwickGroup *ownerGroup);

OmnelError MorwickMetadata_GetAttribute(MorwickHandle metadata, const char *name, char **text);
OmnelError MorwickMetadata_SetAttribute(MorwickHandle metadata, const char *name,
                                        const char *text);
OmnelError MorwickMetadata_AppendAttribute(MorwickHandle metadata, const char *name,
                                           const char *suffix);
OmnelError MorwickMetadata_RemoveAttribute(MorwickHandle metadata, const char *name);

OmnelError MorwickMetadata_GetNumHistoryEvents(MorwickHandle metadata, int32_t *count);
OmnelError MorwickMetadata_GetHistoryEvent(MorwickHandle metadata, int32_t index,
                                           int32_t *eventType, char **description,
                                           int32_t *startTime, int32_t *stopTime,
                                           int32_t *result);
OmnelError MorwickMetadata_AddHistoryEvent(MorwickHandle metadata, int32_t eventType,
                                           const char *description, int32_t startTime,
                                           int32_t stopTime, OmnelError result);
OmnelError MorwickMetadata_ClearHistory(MorwickHandle metadata);
