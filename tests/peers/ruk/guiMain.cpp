/*
 * The console program as a machine's power-on with a user interface
 * starts it: built under the name "tamric" in a folder of its own, it
 * records its arguments (VmHost_RecordArgs) and ends.
 */

#include "vmhostStandin.h"

int
main(int argc, char **argv)
{
   VmHost_RecordArgs(argc, argv, {"gui=1"});
   return 0;
}
