/*
 * The stand-in map program.  Called as "SERVER VERB ARGS... -", it records
 * its command line (TAMRIC_STANDIN_RECORD) and copies the file named VERB
 * in the folder TAMRIC_MAP_STANDIN_DIR to its output, or answers
 * "*RESULT* 2" when there is none.  A file "VERB.hang" there makes it wait
 * for a minute first, as a map program that stopped answering would.
 */

#include <fstream>
#include <iostream>
#include <stdlib.h>
#include <string>
#include <unistd.h>

#include "vmhostStandin.h"

int
main(int argc, char **argv)
{
   VmHost_RecordArgs(argc, argv, {});
   const char *dir = getenv("TAMRIC_MAP_STANDIN_DIR");
   if (argc < 3 || dir == nullptr) {
      return 2;
   }
   std::string base = std::string(dir) + "/" + argv[2];
   if (std::ifstream(base + ".hang").good()) {
      sleep(60);
   }
   std::ifstream answer(base, std::ios::binary);
   if (!answer.good()) {
      std::cout << "*RESULT* 2\n";
      return 0;
   }
   std::cout << answer.rdbuf();
   return 0;
}
