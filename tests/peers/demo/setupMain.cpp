/*
 * tamric-demo-setup DATA: makes what is missing of the embedded default
 * host's data directory and says what it made.  A directory that is
 * already whole is left untouched.
 */

#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "demoData.h"
#include "demoLog.h"

int
main(int argc, char **argv)
{
   if (argc != 2 || argv[1][0] == '\0') {
      fprintf(stderr, "usage: %s DATA\n", argv[0]);
      return 2;
   }
   std::string data = argv[1];
   if (data[0] != '/') {
      char cwd[PATH_MAX];
      if (getcwd(cwd, sizeof cwd) == NULL) {
         perror("getcwd");
         return 1;
      }
      data = std::string(cwd) + "/" + data;
   }
   demostandin::KeepLog();
   std::vector<std::string> made;
   std::string error;
   bool ok = demostandin::SetupData(data, &made, &error);
   for (const std::string &m : made) {
      printf("made %s\n", m.c_str());
   }
   if (!ok) {
      demostandin::PrintKeptLog(stderr);
      fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
      return 1;
   }
   printf("%s is ready%s\n", data.c_str(), made.empty() ? " (nothing to make)" : "");
   return 0;
}
