/*
 * demoLog.h --
 *
 *    The demo programs' log: the libraries' log and warning lines are kept
 *    (the last kKeptLogLines of them) instead of going to standard error,
 *    so that a run that works prints only what it did, and a run that
 *    fails can show what led to it.
 */
#pragma once

#include <stdio.h>

namespace demostandin {

const int kKeptLogLines = 200;

/* Installs the keeping log; lines logged before are not kept. */
void KeepLog();
/* Writes the kept lines to `out`, each with the prefix "log: ". */
void PrintKeptLog(FILE *out);

} // namespace demostandin
