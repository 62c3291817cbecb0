/*
 * fileFilter.h --
 *
 *    The file kinds the console's choosers offer, each with its name
 *    patterns and its display name (plain text, shown as it stands):
 *
 *      0  "All Files"                         *
 *      1  "All Directories"                   *
 *      2  "Virtual Machines (*.ruk)"          *.ruk
 *      3  "Legacy Virtual Machines (*.cfg)"   *.cfg
 *      4  "Teams (*.rktm)"                    *.rktm
 *      5  "Virtual Disks (*.rkdk)"            *.rkdk
 *      6  "Legacy Virtual Disks (*.dsk)"      *.dsk
 *      7  "ISO Images (*.iso)"                *.iso
 *      8  "Floppy Images (*.flp, *.img)"      *.flp and *.img
 *      9  "Output Files (*.txt)"              *.txt
 */
#pragma once

#include <gtk/gtk.h>

namespace lui {

enum FileKind {
   FILE_KIND_ALL = 0,
   FILE_KIND_DIRECTORIES = 1,
   FILE_KIND_VMS = 2,
   FILE_KIND_LEGACY_VMS = 3,
   FILE_KIND_TEAMS = 4,
   FILE_KIND_DISKS = 5,
   FILE_KIND_LEGACY_DISKS = 6,
   FILE_KIND_ISO = 7,
   FILE_KIND_FLOPPY = 8,
   FILE_KIND_OUTPUT = 9,
};

/*
 * A new filter of `kind` (floating: the chooser it is added to, or the
 * caller, owns it), or null for a kind that is not in the table.
 */
GtkFileFilter *NewFileFilter(int kind);

} // namespace lui
