/*
 * morwickMsg.cpp --
 *
 *    Builders and validation of the message header exchanged with a
 *    virtual machine process (layout in morwickMsg.h).
 */
#include "morwickMsg.h"

#include <stdlib.h>
#include <string.h>

#include "panic.h"
#include "util.h"

// The returned text is a string literal, so callers must not free it. A value outside the listed
// cases leaves the switch and yields "unknown result", so the caller gets printable text for any
// input.
const char *
MorwickMsg_ResultText(MorwickMsgResult result)
{
   switch (result) {
   case MORWICK_MSG_OK:
      return "success";
   case MORWICK_MSG_INVALID_ARG:
      return "invalid argument";
   case MORWICK_MSG_TYPE_MISMATCH:
      return "property has another type";
   case MORWICK_MSG_NO_PROPERTY:
      return "unknown property or value type";
   case MORWICK_MSG_BAD_HEADER:
      return "message header corrupted or of another version";
   case MORWICK_MSG_BAD_BODY:
      return "message body corrupted or missing";
   }
   return "unknown result";
}

// Assembles the value from four bytes, lowest first, so the result depends neither on the host's
// byte order nor on the alignment of msg + offset. The bytes 78 56 34 12 (hex) give 0x12345678.
// The caller must make sure that four bytes exist at offset.
uint32_t
MorwickMsg_GetU32(const uint8_t *msg, size_t offset)
{
   const uint8_t *p = msg + offset;
   // Each byte is widened to uint32_t before its shift, because a top byte of 0x80 or more shifted
   // left by 24 would not fit a signed int.
   return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The low word comes first, which matches the order MorwickMsg_PutU64 writes and the cookieLow,
// cookieHigh pair of a request. Eight bytes must be readable at offset.
uint64_t
MorwickMsg_GetU64(const uint8_t *msg, size_t offset)
{
   return (uint64_t)MorwickMsg_GetU32(msg, offset) |
          (uint64_t)MorwickMsg_GetU32(msg, offset + 4) << 32;
}

// Mirror of MorwickMsg_GetU32: 0x01020304 is stored as the bytes 04 03 02 01. The target needs no
// alignment.
void
MorwickMsg_PutU32(uint8_t *msg, size_t offset, uint32_t value)
{
   for (int i = 0; i < 4; i++) {
      msg[offset + i] = (uint8_t)(value >> (8 * i));
   }
}

void
MorwickMsg_PutU64(uint8_t *msg, size_t offset, uint64_t value)
{
   MorwickMsg_PutU32(msg, offset, (uint32_t)value);
   MorwickMsg_PutU32(msg, offset + 4, (uint32_t)(value >> 32));
}

static uint16_t
MorwickMsgGetU16(const uint8_t *msg, size_t offset)
{
   return (uint16_t)(msg[offset] | msg[offset + 1] << 8);
}

/* The common part: magic, version and the four lengths. */
static void
MorwickMsgInitCommon(uint8_t *msg, uint32_t total, uint32_t body, uint32_t credential,
                     uint8_t flags)
{
   MorwickMsg_PutU32(msg, MORWICK_MSG_OFF_MAGIC, MORWICK_MSG_MAGIC);
   // The version is stored low byte first, the order in which MorwickMsgGetU16 reads it back in
   // MorwickMsg_Validate.
   msg[MORWICK_MSG_OFF_VERSION] = MORWICK_MSG_VERSION & 0xff;
   msg[MORWICK_MSG_OFF_VERSION + 1] = MORWICK_MSG_VERSION >> 8;
   MorwickMsg_PutU32(msg, MORWICK_MSG_OFF_TOTAL, total);
   MorwickMsg_PutU32(msg, MORWICK_MSG_OFF_HEADER_LEN, MORWICK_MSG_HEADER_SIZE);
   MorwickMsg_PutU32(msg, MORWICK_MSG_OFF_BODY_LEN, body);
   MorwickMsg_PutU32(msg, MORWICK_MSG_OFF_CREDENTIAL_LEN, credential);
   msg[MORWICK_MSG_OFF_FLAGS] = flags;
}

// messageSize counts header and body but not the credential, which is added to the total here. A
// 10 byte body with a 7 byte credential gives a body length of 10 and a total of
// MORWICK_MSG_HEADER_SIZE + 17. Only header fields are written, so the body stays the caller's to
// fill.
static void
MorwickMsgInitRequest(uint8_t *msg, uint32_t messageSize, uint32_t credentialLength,
                      uint32_t credentialType, uint32_t opCode, uint32_t cookieLow,
                      uint32_t cookieHigh)
{
   // A size below the header would make the body length computed below wrap around to a huge
   // unsigned value.
   VERIFY(msg != nullptr && messageSize >= MORWICK_MSG_HEADER_SIZE);
   MorwickMsgInitCommon(msg, messageSize + credentialLength, messageSize - MORWICK_MSG_HEADER_SIZE,
                        credentialLength, MORWICK_MSG_FLAG_REQUEST);
   MorwickMsg_PutU32(msg, MORWICK_MSG_OFF_REQ_OPCODE, opCode);
   MorwickMsg_PutU32(msg, MORWICK_MSG_OFF_REQ_FLAGS, 0);
   MorwickMsg_PutU32(msg, MORWICK_MSG_OFF_REQ_TIMEOUT, MORWICK_MSG_NO_TIMEOUT);
   MorwickMsg_PutU32(msg, MORWICK_MSG_OFF_REQ_COOKIE, cookieLow);
   MorwickMsg_PutU32(msg, MORWICK_MSG_OFF_REQ_COOKIE + 4, cookieHigh);
   MorwickMsg_PutU32(msg, MORWICK_MSG_OFF_REQ_RESERVED, 0);
   MorwickMsg_PutU32(msg, MORWICK_MSG_OFF_REQ_CREDENTIAL_TYPE, credentialType);
}

void
MorwickMsg_InitRequestHeader(uint8_t *msg, uint32_t messageSize, uint32_t opCode,
                             uint32_t cookieLow, uint32_t cookieHigh)
{
   MorwickMsgInitRequest(msg, messageSize, 0, MORWICK_MSG_CREDENTIAL_NONE, opCode, cookieLow,
                         cookieHigh);
}

// The buffer is zeroed, so body bytes the caller does not fill go out as zeros. The caller owns
// the result and fills the body from MORWICK_MSG_HEADER_SIZE on.
uint8_t *
MorwickMsg_AllocRequest(uint32_t messageSize, uint32_t opCode, uint32_t cookieLow,
                        uint32_t cookieHigh)
{
   uint8_t *msg = (uint8_t *)Util_SafeCalloc(1, messageSize);
   MorwickMsg_InitRequestHeader(msg, messageSize, opCode, cookieLow, cookieHigh);
   return msg;
}

// The 2 covers the zero bytes that end both strings: "bob" and "pw" take 3 + 2 + 2 = 7 bytes.
static uint32_t
MorwickMsgCredentialLength(const char *user, const char *password)
{
   return (uint32_t)(strlen(user ? user : "") + strlen(password ? password : "") + 2);
}

// Gives the number of bytes MorwickMsg_InitRequestWithCredential needs in its buffer. Pass the
// same strings to both, or the copy there will not match the space reserved.
uint32_t
MorwickMsg_RequestWithCredentialSize(uint32_t messageSize, const char *user,
                                     const char *password)
{
   return messageSize + MorwickMsgCredentialLength(user, password);
}

// The credential follows the body directly, as name, zero byte, password, zero byte. msg must
// therefore hold MorwickMsg_RequestWithCredentialSize bytes, not just messageSize.
void
MorwickMsg_InitRequestWithCredential(uint8_t *msg, uint32_t messageSize, uint32_t opCode,
                                     uint32_t cookieLow, uint32_t cookieHigh, const char *user,
                                     const char *password)
{
   VERIFY(msg != nullptr);
   // Null strings get the same fallback as in MorwickMsgCredentialLength, so the length in the
   // header and the bytes copied below agree.
   const char *name = user ? user : "";
   const char *secret = password ? password : "";
   uint32_t credentialLength = MorwickMsgCredentialLength(name, secret);
   MorwickMsgInitRequest(msg, messageSize, credentialLength, MORWICK_MSG_CREDENTIAL_PASSWORD,
                         opCode, cookieLow, cookieHigh);
   // The name's zero byte is counted because it separates the two strings: for "bob" the password
   // starts at messageSize + 4.
   size_t nameLength = strlen(name) + 1;
   memcpy(msg + messageSize, name, nameLength);
   memcpy(msg + messageSize + nameLength, secret, strlen(secret) + 1);
}

// The caller owns the returned buffer, whose size is larger than messageSize. It must send the
// total length from the header, or ask MorwickMsg_RequestWithCredentialSize again.
uint8_t *
MorwickMsg_AllocRequestWithCredential(uint32_t messageSize, uint32_t opCode, uint32_t cookieLow,
                                      uint32_t cookieHigh, const char *user,
                                      const char *password)
{
   uint32_t size = MorwickMsg_RequestWithCredentialSize(messageSize, user, password);
   uint8_t *msg = (uint8_t *)Util_SafeCalloc(1, size);
   MorwickMsg_InitRequestWithCredential(msg, messageSize, opCode, cookieLow, cookieHigh, user,
                                        password);
   return msg;
}

// Flags of 0 in the common part leave MORWICK_MSG_FLAG_REQUEST clear, which is how
// MorwickMsg_ValidateResponse tells a response from a request.
void
MorwickMsg_InitResponseHeader(uint8_t *msg, const uint8_t *request, uint32_t errorLow,
                              uint32_t errorHigh, uint32_t additionalError, uint32_t messageSize)
{
   (void)errorHigh; /* the wire carries the low word of the error only */
   VERIFY(msg != nullptr && messageSize >= MORWICK_MSG_HEADER_SIZE);
   MorwickMsgInitCommon(msg, messageSize, messageSize - MORWICK_MSG_HEADER_SIZE, 0, 0);
   // The request's cookie is echoed so that the requester can pair the answer with its question.
   // Without a request the cookie is 0.
   uint64_t cookie = request ? MorwickMsg_GetU64(request, MORWICK_MSG_OFF_REQ_COOKIE) : 0;
   MorwickMsg_PutU64(msg, MORWICK_MSG_OFF_RSP_COOKIE, cookie);
   MorwickMsg_PutU32(msg, MORWICK_MSG_OFF_RSP_FLAGS, 0);
   MorwickMsg_PutU32(msg, MORWICK_MSG_OFF_RSP_RESERVED, 0xffffffffu);
   MorwickMsg_PutU32(msg, MORWICK_MSG_OFF_RSP_ERROR, errorLow);
   MorwickMsg_PutU32(msg, MORWICK_MSG_OFF_RSP_ADDITIONAL, additionalError);
   MorwickMsg_PutU32(msg, MORWICK_MSG_OFF_RSP_RESERVED2, 0);
}

// Copies the body, so the caller keeps its own buffer and owns the returned one. messageSize may
// be null if the size is not wanted.
uint8_t *
MorwickMsg_AllocResponse(const uint8_t *request, uint32_t errorLow, uint32_t errorHigh,
                         uint32_t additionalError, int32_t bodyLength, const void *body,
                         uint32_t *messageSize)
{
   // bodyLength is signed, so a negative value is stopped here before the cast below could turn it
   // into a very large size.
   VERIFY(bodyLength >= 0 && (body != nullptr || bodyLength == 0));
   uint32_t size = MORWICK_MSG_HEADER_SIZE + (uint32_t)bodyLength;
   uint8_t *msg = (uint8_t *)Util_SafeCalloc(1, size);
   MorwickMsg_InitResponseHeader(msg, request, errorLow, errorHigh, additionalError, size);
   if (bodyLength > 0) {
      memcpy(msg + MORWICK_MSG_HEADER_SIZE, body, (size_t)bodyLength);
   }
   if (messageSize != nullptr) {
      *messageSize = size;
   }
   return msg;
}

MorwickMsgResult
MorwickMsg_Validate(const uint8_t *msg, uint32_t receivedLength)
{
   // This test has to precede the field reads below.
   if (msg == nullptr || receivedLength <= MORWICK_MSG_COMMON_SIZE) {
      return MORWICK_MSG_BAD_HEADER;
   }
   if (MorwickMsg_GetU32(msg, MORWICK_MSG_OFF_MAGIC) != MORWICK_MSG_MAGIC) {
      return MORWICK_MSG_BAD_HEADER;
   }
   uint32_t headerLength = MorwickMsg_GetU32(msg, MORWICK_MSG_OFF_HEADER_LEN);
   if (headerLength <= MORWICK_MSG_COMMON_SIZE) {
      return MORWICK_MSG_BAD_HEADER;
   }
   /* Summed in 64 bits: lengths that wrap around 32 bits would otherwise
    * let a body larger than the message pass. */
   uint64_t parts = (uint64_t)headerLength + MorwickMsg_GetU32(msg, MORWICK_MSG_OFF_BODY_LEN) +
                    MorwickMsg_GetU32(msg, MORWICK_MSG_OFF_CREDENTIAL_LEN);
   // The total must cover all three parts: with a body of 20 and a credential of 7 it must be at
   // least headerLength + 27.
   if (MorwickMsg_GetU32(msg, MORWICK_MSG_OFF_TOTAL) < parts) {
      return MORWICK_MSG_BAD_HEADER;
   }
   if (MorwickMsgGetU16(msg, MORWICK_MSG_OFF_VERSION) != MORWICK_MSG_VERSION) {
      return MORWICK_MSG_BAD_HEADER;
   }
   return MORWICK_MSG_OK;
}

// Asks for more than MorwickMsg_Validate does: the stated header length must cover the full
// header, and the request flag must be set. Every failure is reported as a bad header.
MorwickMsgResult
MorwickMsg_ValidateRequest(const uint8_t *msg, uint32_t receivedLength)
{
   // MorwickMsg_Validate has to stay first, since it turns a null msg away before the other
   // operands read from it.
   if (MorwickMsg_Validate(msg, receivedLength) != MORWICK_MSG_OK ||
       MorwickMsg_GetU32(msg, MORWICK_MSG_OFF_HEADER_LEN) < MORWICK_MSG_HEADER_SIZE ||
       (msg[MORWICK_MSG_OFF_FLAGS] & MORWICK_MSG_FLAG_REQUEST) == 0) {
      return MORWICK_MSG_BAD_HEADER;
   }
   return MORWICK_MSG_OK;
}

// Counterpart of MorwickMsg_ValidateRequest with the flag test reversed, so a request is refused
// here. The received bytes must also reach the end of the full header, which holds response fields
// such as the cookie and the error.
MorwickMsgResult
MorwickMsg_ValidateResponse(const uint8_t *msg, uint32_t receivedLength)
{
   if (msg == nullptr || receivedLength < MORWICK_MSG_HEADER_SIZE ||
       MorwickMsg_Validate(msg, receivedLength) != MORWICK_MSG_OK ||
       MorwickMsg_GetU32(msg, MORWICK_MSG_OFF_HEADER_LEN) < MORWICK_MSG_HEADER_SIZE ||
       (msg[MORWICK_MSG_OFF_FLAGS] & MORWICK_MSG_FLAG_REQUEST) != 0) {
      return MORWICK_MSG_BAD_HEADER;
   }
   return MORWICK_MSG_OK;
}
