/*
 * morwickUIHelper.h --
 *
 *    The library's hooks into the desktop: starting the console program
 *    for a machine powered on with a user interface, answering a question
 *    no user interface shows, and whether a machine process offers its
 *    test-automation socket.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "morwick/morwickHandles.h"

/*
 * Starts `program` with `argv` (null-terminated).  The child's SIGCHLD
 * handling is left to the process: a waited child is waited for by its
 * pid; an unwaited one is detached through a second fork, so no zombie
 * stays and no other waiter of the process is disturbed.  Everything the
 * child needs is made before the fork: it only redirects (quiet: standard
 * output and error to /dev/null) and executes.  True once started.
 */
bool MorwickUIHelper_Launch(const char *program, const char *const *argv, bool wait, bool quiet);
/* Shows nothing here: answered with the default choice. */
void MorwickUIHelper_AskQuestion(MorwickHandle host, const char *source, const char *text,
                                 const char *choices, int32_t word1, int32_t word2,
                                 int32_t defaultChoice, uint32_t flags, bool *answered,
                                 int32_t *choice);
/* True when the machine's "testAutomation-fd" socket takes a connection. */
bool MorwickTestAutomation_IsListening(int32_t ignored, const char *configPath);
/* Hooks with nothing to do on this platform. */
bool MorwickUIHelper_PowerOnHook(void);
void MorwickUIHelper_ChannelHook(void);
