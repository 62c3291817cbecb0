/*
 * panic.h --
 *
 *    The one fatal-error path of the process, the invariant checks built on
 *    it, and the process-wide common state.
 *
 *    Panic formats into 1024 bytes (longer messages are cut), writes the text
 *    to standard error and to the log, keeps the log, tells the user and
 *    exits with status 255.  A panic raised while the first one is handled
 *    prints "Panic loop" and exits with status 1: the panic path never
 *    recurses.  The message is always an argument, never a format.
 */
#pragma once

#include <stdarg.h>
#include <stdbool.h>

#include "runtimeHooks.h"

[[noreturn]] void Panic(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void Panic_VPanic(const char *fmt, va_list args);

void Panic_Init(void);
void Panic_SetPostMessage(bool post);
bool Panic_GetPostMessage(void);
void Panic_SetCoreDumpOnPanic(bool dump);
bool Panic_GetCoreDumpOnPanic(void);
int Panic_GetCoreDumpFlags(void);
void Panic_SetBreakOnPanic(bool brk);
bool Panic_GetBreakOnPanic(void);
void Panic_SetLoopOnPanic(bool loop);
bool Panic_GetLoopOnPanic(void);
void Panic_SetCoreFileName(const char *name);
const char *Panic_GetCoreFileName(void);
/* Posts the user message of a panic (used by Panic_VPanic). */
void Panic_PostMessage(const char *message);

/* The product name the user sees in messages. */
#define PRODUCT_DISPLAY_NAME "Tamric Server Console"

/*
 * Invariant checks.  They stay on in every build: an administrator's data is
 * worth more than the nanoseconds.  Outside input never reaches them.
 */
#define ASSERT(cond)                                                        \
   do {                                                                     \
      if (__builtin_expect(!(cond), 0)) {                                   \
         Panic("ASSERT %s:%d\n", __FILE__, __LINE__);                       \
      }                                                                     \
   } while (0)
#define ASSERT_BUG(bug, cond)                                               \
   do {                                                                     \
      if (__builtin_expect(!(cond), 0)) {                                   \
         Panic("ASSERT %s:%d bugNr=%d\n", __FILE__, __LINE__, (int)(bug));  \
      }                                                                     \
   } while (0)
#define VERIFY(cond) ASSERT(cond)
#define NOT_IMPLEMENTED() Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__)
#define NOT_IMPLEMENTED_BUG(bug) \
   Panic("NOT_IMPLEMENTED %s:%d bugNr=%d\n", __FILE__, __LINE__, (int)(bug))
#define NOT_REACHED() Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__)
#define NOT_REACHED_BUG(bug) \
   Panic("NOT_REACHED %s:%d bugNr=%d\n", __FILE__, __LINE__, (int)(bug))
#define ASSERT_MEM_ALLOC(p)                                                 \
   do {                                                                     \
      if (__builtin_expect((p) == NULL, 0)) {                               \
         Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);                    \
      }                                                                     \
   } while (0)
#define NOT_TESTED() Log("NOT_TESTED %s:%d\n", __FILE__, __LINE__)

/*
 * CommonState: ten pointer slots on which runtime modules hang their
 * per-process state, so that one component can hand its runtime to another.
 * The record is never freed.
 */
enum {
   COMMONSTATE_POLL = 0,
   COMMONSTATE_IPC = 1,
   COMMONSTATE_VMTRANSFER = 2,
   COMMONSTATE_MSG = 3,
   COMMONSTATE_PREF = 6,
   COMMONSTATE_SLOTS = 10,
};

typedef struct CommonState {
   void *slot[COMMONSTATE_SLOTS];
} CommonState;

CommonState *CommonState_Init(void);
CommonState *CommonState_Set(CommonState *state);
/* The current record, or NULL before CommonState_Init / CommonState_Set. */
CommonState *CommonState_Get(void);
