/*
 * getoptSwitch.h --
 *
 *    The command-line option parser of the Windows programs: like getopt,
 *    but a word may introduce its options with '-' or with '/', each with
 *    its own option list.  The state is process-wide and serves one
 *    parsing loop at a time.
 */
#pragma once

/* Index of the next word to examine (starts at 1). */
extern int Getopt_Index;
/* The argument of the last option, or NULL. */
extern char *Getopt_Argument;
/* Nonzero (the start): an unknown option or missing argument answers '?'
 * instead of the option character, and a ':' answers '?' instead of ':'. */
extern int Getopt_QuestionMark;

/* The next option character, '?' or ':' as above, or -1 at the end of the
 * options (a word without a switch character, which is left for the
 * caller, or "-" or "--", which is consumed). */
int Getopt_GetEx(int argc, char *const *argv, const char *dashOptions,
                 const char *slashOptions);
int Getopt_Get(int argc, char *const *argv, const char *options);
/* Two bytes: the switch character of the current word and the option
 * character last examined. */
char *Getopt_LastSwitch(void);
/* Back to the start state, for the next parsing loop. */
void Getopt_Reset(void);
