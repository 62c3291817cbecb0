/*
 * main.cpp --
 *
 *    The entry of tamric-server-console.  A lone "-v" is answered before
 *    anything starts; "-display" is exported before the display is opened;
 *    then the runtime and the toolkit layer start in a fixed order and the
 *    application object runs the whole graphical life of the program.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app.h"
#include "sig.h"

namespace {

enum EarlyRequest { EARLY_NONE = 0, EARLY_VERSION = 1 };

const char PRODUCT_NAME[] = "Tamric Server Console";
const char BUILD_STRING[] = "e.x.p build-23869";

/* The vector exactly as the process received it; it stays unchanged. */
EarlyRequest
ParseEarlyOptions(int argc, char **argv)
{
   if (argc == 2 && strcmp(argv[1], "-v") == 0) {
      return EARLY_VERSION;
   }
   for (int i = 1; i < argc; i++) {
      if (strcmp(argv[i], "-display") == 0) {
         if (i + 1 >= argc) {
            break;
         }
         setenv("DISPLAY", argv[i + 1], 1);
         i++;
      }
   }
   return EARLY_NONE;
}

bool
HandleEarlyOptions(EarlyRequest kind)
{
   if (kind == EARLY_VERSION) {
      printf("%s %s\n", PRODUCT_NAME, BUILD_STRING);
      fflush(stdout);
      return true;
   }
   return false;
}

} // namespace

int
main(int argc, char **argv)
{
   if (HandleEarlyOptions(ParseEarlyOptions(argc, argv))) {
      fputs("UI: Wrapper: Normal exit\n", stderr);
      return 0;
   }
   ui::App::StartRuntime();
   {
      ui::App app(argc, argv);
      Sig_Exit();
   }
   return 0;
}
