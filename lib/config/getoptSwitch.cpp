/*
 * getoptSwitch.cpp --
 *
 *    Options introduced by '-' or '/'.
 */

#include <string.h>

#include "getoptSwitch.h"
#include "panic.h"

// Hands out one option letter per call, keeping its place within a grouped word in gNext and among
// the words in Getopt_Index. The state is global, so one scan runs at a time and Getopt_Reset
// comes before the next. With options "ab:" and the words "-ab x", the calls give 'a', then 'b'
// with argument "x", then -1.
int Getopt_Index = 1;
char *Getopt_Argument;
int Getopt_QuestionMark = 1;

static char gLastSwitch[2];
static const char *gOptions;
/* Inside a word of grouped options: the next character to examine. */
static const char *gNext;

void
Getopt_Reset(void)
{
   Getopt_Index = 1;
   Getopt_Argument = NULL;
   Getopt_QuestionMark = 1;
   memset(gLastSwitch, 0, sizeof gLastSwitch);
   gOptions = NULL;
   gNext = NULL;
}

char *
Getopt_LastSwitch(void)
{
   // Two characters, the introducer and the letter, with no terminator.
   return gLastSwitch;
}

static int
Refused(int option)
{
   return Getopt_QuestionMark ? '?' : option;
}

int
Getopt_GetEx(int argc, char *const *argv, const char *dashOptions, const char *slashOptions)
{
   if (gNext == NULL || *gNext == '\0') {
      gNext = NULL;
      if (Getopt_Index >= argc) {
         return -1;
      }
      const char *word = argv[Getopt_Index];
      if (word[0] != '-' && word[0] != '/') {
         Getopt_Argument = NULL;
         return -1;
      }
      if (strcmp(word, "-") == 0 || strcmp(word, "--") == 0) {
         // A lone dash or "--" is consumed, whereas the first ordinary word stays at Getopt_Index.
         Getopt_Index++;
         Getopt_Argument = NULL;
         return -1;
      }
      gLastSwitch[0] = word[0];
      gOptions = word[0] == '/' ? slashOptions : dashOptions;
      VERIFY(gOptions != NULL);
      gNext = word + 1;
      Getopt_Index++;
   }
   // Unsigned, so that no character can be mistaken for the -1 that ends the scan.
   int option = (unsigned char)*gNext++;
   gLastSwitch[1] = (char)option;
   // Checked before the lookup, where ':' would match an argument marker.
   if (option == ':') {
      return Getopt_QuestionMark ? '?' : ':';
   }
   const char *entry = strchr(gOptions, option);
   if (entry == NULL) {
      gNext = NULL;
      Getopt_Argument = NULL;
      return Refused(option);
   }
   if (entry[1] != ':') {
      Getopt_Argument = NULL;
      return option;
   }
   if (*gNext != '\0') {
      Getopt_Argument = (char *)gNext;
   } else if (Getopt_Index < argc) {
      // The index already moved past the option's own word, so this is the word after it.
      Getopt_Argument = argv[Getopt_Index++];
   } else {
      gNext = NULL;
      Getopt_Argument = NULL;
      return Refused(option);
   }
   gNext = NULL;
   return option;
}

int
Getopt_Get(int argc, char *const *argv, const char *options)
{
   return Getopt_GetEx(argc, argv, options, options);
}
