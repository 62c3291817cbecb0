/*
 * fileFilter.cpp --
 *
 *    The table of file kinds.
 */
#include "lui/fileFilter.h"

namespace lui {

namespace {

// Turns a file kind number into a GTK file filter by searching one constant table. NewFileFilter
// compares the kind field of the rows and does not use it as an index, so rows may stand in any
// order, and the row count follows from the array's size.
struct FileKindRow {
   int kind;
   const char *pattern1;
   const char *pattern2;   // null: one pattern only
   const char *name;
};

const FileKindRow FILE_KINDS[] = {
   {FILE_KIND_ALL, "*", nullptr, "All Files"},
   {FILE_KIND_DIRECTORIES, "*", nullptr, "All Directories"},
   {FILE_KIND_VMS, "*.ruk", nullptr, "Virtual Machines (*.ruk)"},
   {FILE_KIND_LEGACY_VMS, "*.cfg", nullptr, "Legacy Virtual Machines (*.cfg)"},
   {FILE_KIND_TEAMS, "*.rktm", nullptr, "Teams (*.rktm)"},
   {FILE_KIND_DISKS, "*.rkdk", nullptr, "Virtual Disks (*.rkdk)"},
   {FILE_KIND_LEGACY_DISKS, "*.dsk", nullptr, "Legacy Virtual Disks (*.dsk)"},
   {FILE_KIND_ISO, "*.iso", nullptr, "ISO Images (*.iso)"},
   {FILE_KIND_FLOPPY, "*.flp", "*.img", "Floppy Images (*.flp, *.img)"},
   {FILE_KIND_OUTPUT, "*.txt", nullptr, "Output Files (*.txt)"},
};
const size_t FILE_KIND_COUNT = sizeof FILE_KINDS / sizeof FILE_KINDS[0];

} // namespace

// The filter is made only after a row matches, so an unknown kind returns null with nothing to
// release. FILE_KIND_FLOPPY gets two patterns, and a file matching either one is shown.
GtkFileFilter *
NewFileFilter(int kind)
{
   for (size_t i = 0; i < FILE_KIND_COUNT; i++) {
      const FileKindRow &row = FILE_KINDS[i];
      if (row.kind != kind) {
         continue;
      }
      GtkFileFilter *filter = gtk_file_filter_new();
      gtk_file_filter_add_pattern(filter, row.pattern1);
      if (row.pattern2 != nullptr) {
         gtk_file_filter_add_pattern(filter, row.pattern2);
      }
      gtk_file_filter_set_name(filter, row.name);
      return filter;
   }
   return nullptr;
}

} // namespace lui
