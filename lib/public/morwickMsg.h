/*
 * morwickMsg.h --
 *
 *    Messages between the automation library and a virtual machine
 *    process, and the typed property lists that travel as their bodies.
 *
 *    A message is a packed little-endian header of 51 bytes, the body, and
 *    (requests only) a credential:
 *
 *       0 u32 magic 0xd00d0001   6 u32 total length     14 u32 body length
 *       4 u16 version 4         10 u32 header length 51 18 u32 credential length
 *      22 u8  flags (0x1 request, 0x2 progress)
 *    request:  23 u32 op code, 27 u32 flags, 31 u32 timeout 0xffffffff,
 *              35 u64 cookie, 43 u32 reserved 0, 47 u32 credential type
 *    response: 23 u64 cookie, 31 u32 flags, 35 u32 reserved 0xffffffff,
 *              39 u32 error, 43 u32 additional error, 47 u32 reserved 0
 *
 *    A credential of type 1 is the user name, a zero byte, the password
 *    and a zero byte, placed after the body.
 *
 *    A serialised property list is one record per entry, in list order:
 *    u32 id, u32 value type, u32 value length, then the value (int32 4
 *    bytes, string with its terminating zero, bool 1 byte, int64 8 bytes
 *    low word first, blob its bytes).  Handle values never travel.
 *
 *    Results use the automation library's error numbers, so that they pass
 *    through its public calls unchanged.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef enum MorwickMsgResult {
   MORWICK_MSG_OK = 0,
   MORWICK_MSG_INVALID_ARG = 3,
   MORWICK_MSG_TYPE_MISMATCH = 2001,
   MORWICK_MSG_NO_PROPERTY = 6000,
   MORWICK_MSG_BAD_HEADER = 10000,
   MORWICK_MSG_BAD_BODY = 10001,
} MorwickMsgResult;

const char *MorwickMsg_ResultText(MorwickMsgResult result);

/* ---- Message header ---- */

enum {
   MORWICK_MSG_MAGIC = 0xd00d0001u,
   MORWICK_MSG_VERSION = 4,
   MORWICK_MSG_HEADER_SIZE = 51,
   MORWICK_MSG_COMMON_SIZE = 22, /* bytes before the flags */
   MORWICK_MSG_NO_TIMEOUT = 0xffffffffu,
};

enum {
   MORWICK_MSG_FLAG_REQUEST = 0x1,
   MORWICK_MSG_FLAG_PROGRESS = 0x2,
};

enum {
   MORWICK_MSG_CREDENTIAL_NONE = 0,
   MORWICK_MSG_CREDENTIAL_PASSWORD = 1,
};

/* Byte offsets of the header fields. */
enum {
   MORWICK_MSG_OFF_MAGIC = 0,
   MORWICK_MSG_OFF_VERSION = 4,
   MORWICK_MSG_OFF_TOTAL = 6,
   MORWICK_MSG_OFF_HEADER_LEN = 10,
   MORWICK_MSG_OFF_BODY_LEN = 14,
   MORWICK_MSG_OFF_CREDENTIAL_LEN = 18,
   MORWICK_MSG_OFF_FLAGS = 22,
   MORWICK_MSG_OFF_REQ_OPCODE = 23,
   MORWICK_MSG_OFF_REQ_FLAGS = 27,
   MORWICK_MSG_OFF_REQ_TIMEOUT = 31,
   MORWICK_MSG_OFF_REQ_COOKIE = 35,
   MORWICK_MSG_OFF_REQ_RESERVED = 43,
   MORWICK_MSG_OFF_REQ_CREDENTIAL_TYPE = 47,
   MORWICK_MSG_OFF_RSP_COOKIE = 23,
   MORWICK_MSG_OFF_RSP_FLAGS = 31,
   MORWICK_MSG_OFF_RSP_RESERVED = 35,
   MORWICK_MSG_OFF_RSP_ERROR = 39,
   MORWICK_MSG_OFF_RSP_ADDITIONAL = 43,
   MORWICK_MSG_OFF_RSP_RESERVED2 = 47,
};

/* Little-endian field access on a message buffer. */
uint32_t MorwickMsg_GetU32(const uint8_t *msg, size_t offset);
uint64_t MorwickMsg_GetU64(const uint8_t *msg, size_t offset);
void MorwickMsg_PutU32(uint8_t *msg, size_t offset, uint32_t value);
void MorwickMsg_PutU64(uint8_t *msg, size_t offset, uint64_t value);

/* Requests.  messageSize is 51 plus the body length; the caller copies the
 * body to offset 51.  Buffers are zero-filled and freed with free(). */
uint8_t *MorwickMsg_AllocRequest(uint32_t messageSize, uint32_t opCode, uint32_t cookieLow,
                                 uint32_t cookieHigh);
void MorwickMsg_InitRequestHeader(uint8_t *msg, uint32_t messageSize, uint32_t opCode,
                                  uint32_t cookieLow, uint32_t cookieHigh);
uint32_t MorwickMsg_RequestWithCredentialSize(uint32_t messageSize, const char *user,
                                              const char *password);
uint8_t *MorwickMsg_AllocRequestWithCredential(uint32_t messageSize, uint32_t opCode,
                                               uint32_t cookieLow, uint32_t cookieHigh,
                                               const char *user, const char *password);
void MorwickMsg_InitRequestWithCredential(uint8_t *msg, uint32_t messageSize, uint32_t opCode,
                                          uint32_t cookieLow, uint32_t cookieHigh,
                                          const char *user, const char *password);

/* Responses.  request may be null (cookie 0). */
uint8_t *MorwickMsg_AllocResponse(const uint8_t *request, uint32_t errorLow, uint32_t errorHigh,
                                  uint32_t additionalError, int32_t bodyLength,
                                  const void *body, uint32_t *messageSize);
void MorwickMsg_InitResponseHeader(uint8_t *msg, const uint8_t *request, uint32_t errorLow,
                                   uint32_t errorHigh, uint32_t additionalError,
                                   uint32_t messageSize);

/* Validation of received messages: MORWICK_MSG_OK or MORWICK_MSG_BAD_HEADER. */
MorwickMsgResult MorwickMsg_Validate(const uint8_t *msg, uint32_t receivedLength);
MorwickMsgResult MorwickMsg_ValidateRequest(const uint8_t *msg, uint32_t receivedLength);
MorwickMsgResult MorwickMsg_ValidateResponse(const uint8_t *msg, uint32_t receivedLength);

/* ---- Property lists ---- */

typedef enum MorwickPropertyType {
   MORWICK_PROP_ANY = 0,
   MORWICK_PROP_INT32 = 1,
   MORWICK_PROP_STRING = 2,
   MORWICK_PROP_BOOL = 3,
   MORWICK_PROP_HANDLE = 4,
   MORWICK_PROP_INT64 = 5,
   MORWICK_PROP_BLOB = 6,
} MorwickPropertyType;

typedef struct MorwickPropertyValue {
   int32_t id;
   uint32_t type;
   union {
      int32_t intValue;
      char *strValue; /* owned, may be null */
      bool boolValue;
      int32_t handleValue;
      int64_t int64Value;
      struct {
         uint8_t *data; /* owned, may be null */
         int32_t size;
      } blobValue;
   } value;
   bool dirty;
   struct MorwickPropertyValue *next;
} MorwickPropertyValue;

typedef struct MorwickPropertyList {
   MorwickPropertyValue *first;
} MorwickPropertyList;

void MorwickPropertyList_Init(MorwickPropertyList *list);
/* Frees every entry, strings and blobs included; handle values are left to
 * the handle layer, which releases them first. */
void MorwickPropertyList_RemoveAll(MorwickPropertyList *list);
/* Frees one entry's value and the entry (the caller has unlinked it). */
void MorwickPropertyList_FreeEntry(MorwickPropertyValue *entry);

/* The index-th entry (from 0) with this id; type 0 matches any. */
MorwickMsgResult MorwickPropertyList_FindProperty(MorwickPropertyList *list, int32_t id,
                                                  uint32_t type, int32_t index, bool create,
                                                  MorwickPropertyValue **entry);
MorwickMsgResult MorwickPropertyList_CreateProperty(MorwickPropertyList *list, int32_t id,
                                                    uint32_t type, MorwickPropertyValue **entry);
int32_t MorwickPropertyList_CountId(const MorwickPropertyList *list, int32_t id);

/* Getters copy strings and blobs for the caller (free()). */
MorwickMsgResult MorwickPropertyList_GetInteger(MorwickPropertyList *list, int32_t id,
                                                int32_t index, int32_t *value);
MorwickMsgResult MorwickPropertyList_GetString(MorwickPropertyList *list, int32_t id,
                                               int32_t index, char **value);
MorwickMsgResult MorwickPropertyList_GetBool(MorwickPropertyList *list, int32_t id,
                                             int32_t index, bool *value);
MorwickMsgResult MorwickPropertyList_GetInt64(MorwickPropertyList *list, int32_t id,
                                              int32_t index, int64_t *value);
MorwickMsgResult MorwickPropertyList_GetBlob(MorwickPropertyList *list, int32_t id,
                                             int32_t index, int32_t *size, uint8_t **data);

/* Setters work on the first entry with the id, creating it when absent. */
MorwickMsgResult MorwickPropertyList_SetInteger(MorwickPropertyList *list, int32_t id,
                                                int32_t value);
MorwickMsgResult MorwickPropertyList_SetString(MorwickPropertyList *list, int32_t id,
                                               const char *value);
MorwickMsgResult MorwickPropertyList_SetBool(MorwickPropertyList *list, int32_t id, bool value);
MorwickMsgResult MorwickPropertyList_SetInt64(MorwickPropertyList *list, int32_t id,
                                              int64_t value);
MorwickMsgResult MorwickPropertyList_SetBlob(MorwickPropertyList *list, int32_t id, int32_t size,
                                             const uint8_t *data);

/* Moves every entry with the id (every entry for id 0) to the end of dest. */
void MorwickPropertyList_MoveEntries(MorwickPropertyList *source, int32_t id,
                                     MorwickPropertyList *dest);

/* All entries, or only the dirty ones.  The buffer is freed with free(). */
MorwickMsgResult MorwickPropertyList_Serialize(const MorwickPropertyList *list, bool dirtyOnly,
                                               size_t *size, uint8_t **buffer);
/*
 * Merges the records of buffer into the list.  A record that runs past the
 * buffer, a string without its zero byte inside its length or a length
 * that does not fit the value type answers MORWICK_MSG_BAD_BODY; every
 * failure empties the list.  Never reads outside [buffer, buffer + size).
 */
MorwickMsgResult MorwickPropertyList_Deserialize(MorwickPropertyList *list, const uint8_t *buffer,
                                                 size_t size);
