/*
 * morwickErrors.h --
 *
 *    The texts of the library's error codes and the translation of the
 *    results of the layers below (tree database, host login, disk library,
 *    snapshots, connections) and of known machine-process messages into
 *    library codes.  Constant data and pure functions: any thread may call.
 *
 *    Each text is a localizable message "@&!*@*@(msg.morwickErrMsgId.<id>)
 *    <default text>"; a code without a row answers the text of code 1,
 *    "Internal error".
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "morwick/omnelErrors.h"

/* The number of rows of the text table. */
#define MORWICK_ERROR_TEXT_ROWS 85

typedef struct MorwickErrorRow {
   OmnelError code;
   const char *message;
} MorwickErrorRow;

extern const MorwickErrorRow morwickErrorTable[MORWICK_ERROR_TEXT_ROWS];

/* A newly allocated localized text that the caller frees. */
char *Morwick_GetErrorText(OmnelError code);
/* The row's message text, unlocalized. */
const char *MorwickError_LookupText(OmnelError code);

OmnelError MorwickTranslateVmdbError(int vmdbResult);
OmnelError MorwickTranslateHostError(const char *message);
OmnelError MorwickTranslateDiskLibError(uint32_t diskLibResult);
OmnelError MorwickTranslateDiskLibDetail(int32_t value);
OmnelError MorwickTranslateSnapshotError(int snapshotResult);
bool MorwickTranslateVMMessage(const char *message, OmnelError *code);
OmnelError MorwickTranslateCnxError(int cnxResult);
