/*
 * dazavo.h --
 *
 *    The VM transfer layer: typed calls between IPC threads (ipc.h).  Every
 *    call has a number from 0 to 1023 in the message table; the table entry
 *    holds the call's name, kind, role set, receiving thread class and its
 *    signature.  A signature is a run of two-character elements, prefix and
 *    letter:
 *      '>' input value   '*' input array (next element '>d', the count)
 *      '<' output value  '&' output array (next element '<d', the count)
 *      letters: d int32, a one byte, s text, b byte block, f double,
 *               l int64, v nothing (output: just wait), '.' nested values.
 *    The input part ends at the first '<', '&', '|' or '$'.
 *
 *    Wire encoding, little-endian, no fill: d and a 4 bytes; s u32 length
 *    with its NUL (0: no text) then the bytes; b u32 length then bytes;
 *    f and l 8 bytes; arrays u32 count, for an input text array count x 4
 *    zero bytes, then the elements (byte arrays packed into whole 4-byte
 *    words).  A reply carries the output values the same way.
 *
 *    Callers pass values through the variable arguments of DAZavo_SendMsg in
 *    signature order (d, a: int; s: const char *; b: const void *, int32_t;
 *    f: double; l: int64_t; arrays: pointer, int32_t count; '.': const char *
 *    nested signature, va_list *), then one pointer per output word.
 *
 *    Handlers do not take argument words: they receive one DAZavoArgs with a
 *    typed value per input element and the output pointers apart, so doubles,
 *    64-bit values and pointers pass correctly on every ABI.
 */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#include "ipc.h"

#define DAZAVO_MAX_MESSAGES 1024
#define DAZAVO_MAX_ARGS 16
#define DAZAVO_MAX_INPUT_WORDS 15

enum {
   DAZAVO_KIND_MESSAGE = 0x1291,   /* one way, handled at ground level */
   DAZAVO_KIND_UNSAFE = 0x1292,    /* waits for a reply; handled at ground level */
   DAZAVO_KIND_SAFE = 0x1293,      /* handled as soon as it arrives */
};
#define DAZAVO_ROLE_ANY 0xffffffffu

/*
 * One decoded input element.  Scalars fill their member; a text is a
 * pointer into the received message (NULL for a missing text); a block and
 * every input array fill `block` (for arrays: data and element count).  An
 * array's data is aligned for its element type: d int32_t[], a uint8_t[],
 * f double[], l int64_t[], s const char *[].  A nested value ('.') gives its
 * signature and its encoded values.  Everything stays valid during the call.
 */
typedef struct DAZavoValue {
   char letter;
   bool isArray;
   union {
      int32_t d;
      int32_t a;
      double f;
      int64_t l;
      const char *s;
      struct {
         const void *data;
         int32_t length;
      } block;
      struct {
         const char *signature;
         const uint8_t *values;
         uint32_t size;
      } nested;
   } u;
} DAZavoValue;

/*
 * Output pointers, one per output word in signature order: d int32_t *,
 * a uint8_t *, s const char **, b const void ** then int32_t *, f double *,
 * l int64_t *, an array void ** (element sizes as above) then int32_t *.
 * Each points to zeroed storage; what a handler stores there is encoded into
 * the reply after it returns and is not freed by the layer.
 */
typedef struct DAZavoArgs {
   int inCount;
   DAZavoValue in[DAZAVO_MAX_INPUT_WORDS];
   int outCount;
   void *out[DAZAVO_MAX_ARGS];
} DAZavoArgs;

typedef void (*DAZavoHandler)(DAZavoArgs *args);
/* The result goes through the last output pointer. */
typedef int32_t (*DAZavoReturnHandler)(DAZavoArgs *args);
typedef double (*DAZavoDoubleReturnHandler)(DAZavoArgs *args);
typedef int64_t (*DAZavoInt64ReturnHandler)(DAZavoArgs *args);

void DAZavo_DeclareMessage(int number, const char *name, int kind, uint32_t roleSet,
                           const char *signature, uint32_t threadClass, bool destRequired);
bool DAZavo_RegisterMessageTable(void);
void DAZavoFreeTable(void);

bool DAZavo_Init(void);
void DAZavo_Exit(void);
bool DAZavo_Reinit(void);

void DAZavo_RegisterHandler(int number, uint32_t threadClass, DAZavoHandler fn);
void DAZavo_RegisterReturnHandler(int number, uint32_t threadClass, DAZavoReturnHandler fn);
void DAZavo_RegisterDoubleReturnHandler(int number, uint32_t threadClass,
                                        DAZavoDoubleReturnHandler fn);
void DAZavo_RegisterInt64ReturnHandler(int number, uint32_t threadClass,
                                       DAZavoInt64ReturnHandler fn);
void DAZavo_ReplaceHandler(int number, uint32_t threadClass, DAZavoHandler fn);
void DAZavo_ReplaceReturnHandler(int number, uint32_t threadClass, DAZavoReturnHandler fn);

/* Sends a call; with outputs, waits for the reply.  A failed call leaves the
 * outputs as they were. */
void DAZavo_SendMsg(int number, IPCThread *destination, ...);
void DAZavo_SendMsgV(int number, IPCThread *destination, va_list args);

int DAZavo_Poll(bool noDepth);
int DAZavo_PollThreads(bool noDepth, uint8_t count, IPCThread *const *threads);
void DAZavo_ReceiveMessage(IPCMessage *msg);
bool DAZavoProcessQueue(void);
void DAZavoDescribeMessage(const IPCMessage *msg, char *buf, size_t size);
void DAZavoLogMessage(const char *label, IPCMessage *msg);

void DAZavo_NOP(DAZavoArgs *args);
void DAZavoPrintIPCStats(DAZavoArgs *args);
