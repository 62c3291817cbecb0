/*
 * vmhsLimitsTable.cpp --
 *
 *    The built-in table of guest operating systems: per configuration
 *    version its families in a fixed order, per family its guests in a
 *    fixed order, per guest its defaults and its memory recommendation as
 *    steps of ascending host memory.  Version 7 knows a subset of version
 *    8's guests with the same records.
 */

#include "vmhsHostInfo.h"

// Works on true arrays only; on a pointer, sizeof would give the pointer's size and a wrong count.
#define COUNT(a) ((int32_t)(sizeof(a) / sizeof((a)[0])))
// Expands to two initializers, the pointer and the count, which fill the last two fields of a
// guest record. Adding a step to a series therefore needs no change in the guests that use it.
#define GUEST_MEMORY(series) series, COUNT(series)

namespace {

/* Host MiB: minimum, default, warning. */
const VmhsGuestMemory kMemSmall[] = {
   {32, 16, 16, true},    {64, 16, 32, false},   {96, 16, 32, false},
   {128, 16, 32, false},  {192, 16, 48, false},  {256, 16, 64, false},
   {384, 16, 64, false},  {512, 16, 64, false},  {768, 16, 64, false},
};
// The default stops growing at 128 once the host has 256. A host of 200 takes the 192 step:
// minimum 32, default 96.
const VmhsGuestMemory kMemWin9x[] = {
   {32, 16, 16, true},    {64, 32, 32, false},   {96, 32, 64, false},
   {128, 32, 64, false},  {192, 32, 96, false},  {256, 32, 128, false},
   {384, 32, 128, false}, {512, 32, 128, false}, {768, 32, 128, false},
};
// The figures of kMemWin9x without its 32 step, and with a warning at 64. A host below 64 gets no
// recommendation, only a minHostMb of 64.
const VmhsGuestMemory kMemWinNT[] = {
   {64, 32, 32, true},    {96, 32, 64, false},   {128, 32, 64, false},
   {192, 32, 96, false},  {256, 32, 128, false}, {384, 32, 128, false},
   {512, 32, 128, false}, {768, 32, 128, false},
};
// From 384 up the default keeps rising, through 176 and 192 to 256, while the minimum stays at 64.
const VmhsGuestMemory kMemWin2000[] = {
   {64, 32, 32, true},    {96, 64, 64, false},   {128, 64, 64, false},
   {192, 64, 128, false}, {256, 64, 128, false}, {384, 64, 176, false},
   {512, 64, 192, false}, {768, 64, 256, false},
};
// The minimum doubles to 128 at the 192 step. A host of 300 takes the 256 step and is offered 160.
const VmhsGuestMemory kMemWinXP[] = {
   {64, 32, 32, true},     {96, 64, 64, false},    {128, 64, 64, false},
   {192, 128, 128, false}, {256, 128, 160, false}, {384, 128, 192, false},
   {512, 128, 224, false}, {768, 128, 256, false},
};
// Warns up to the 128 step: a host of 191 gets 64 with a warning, one of 192 gets 128 without.
const VmhsGuestMemory kMemWinServer[] = {
   {64, 32, 32, true},     {96, 64, 64, true},     {128, 64, 64, true},
   {192, 128, 128, false}, {256, 128, 176, false}, {384, 128, 256, false},
   {512, 128, 256, false}, {768, 128, 384, false},
};
// The warning lasts until 768. A host of 767 takes the 512 step, 256 with a warning; one of 768
// gets 512 as both minimum and default, without one.
const VmhsGuestMemory kMemLonghorn[] = {
   {64, 32, 32, true},     {96, 64, 64, true},     {128, 64, 64, true},
   {192, 128, 128, true},  {256, 128, 176, true},  {384, 256, 256, true},
   {512, 256, 256, true},  {768, 512, 512, false}, {1024, 512, 512, false},
   {1024, 512, 512, false},
};
// Differs from kMemLinux26 only at the 96 step, which offers 64 here without a warning.
const VmhsGuestMemory kMemLinux24[] = {
   {32, 16, 16, true},    {64, 32, 32, true},    {96, 32, 64, false},
   {128, 32, 64, false},  {192, 32, 96, false},  {256, 32, 128, false},
   {384, 32, 160, false}, {512, 32, 192, false}, {768, 32, 256, false},
};
// At the 96 step this series still offers 32 and warns, so the warning ends at 128 and not at 96.
const VmhsGuestMemory kMemLinux26[] = {
   {32, 16, 16, true},    {64, 32, 32, true},    {96, 32, 32, true},
   {128, 32, 64, false},  {192, 32, 96, false},  {256, 32, 128, false},
   {384, 32, 160, false}, {512, 32, 192, false}, {768, 32, 256, false},
};
// Starts at 128, so a smaller host gets only a minHostMb of 128. Only the first step warns.
const VmhsGuestMemory kMemNetware[] = {
   {128, 64, 128, true},   {192, 128, 128, false}, {256, 128, 256, false},
   {384, 128, 256, false}, {512, 128, 384, false}, {768, 128, 512, false},
};
// The same as kMemNetware except that the 192 step warns too.
const VmhsGuestMemory kMemSolaris[] = {
   {128, 64, 128, true},   {192, 128, 128, true},  {256, 128, 256, false},
   {384, 128, 256, false}, {512, 128, 384, false}, {768, 128, 512, false},
};
// Every step recommends 16 without a warning, so the choice of step makes no difference; the first
// one still sets minHostMb to 32.
const VmhsGuestMemory kMemDos[] = {
   {32, 16, 16, false},  {64, 16, 16, false},  {96, 16, 16, false},
   {128, 16, 16, false}, {192, 16, 16, false}, {256, 16, 16, false},
   {384, 16, 16, false}, {512, 16, 16, false}, {768, 16, 16, false},
};
// The steps of kMemLinux26 without the one for 32, which raises minHostMb to 64.
const VmhsGuestMemory kMemOs2[] = {
   {64, 32, 32, true},    {96, 32, 32, true},    {128, 32, 64, false},
   {192, 32, 96, false},  {256, 32, 128, false}, {384, 32, 160, false},
   {512, 32, 192, false}, {768, 32, 256, false},
};

/* Key, display name; supported, SCSI disk, LSI adapter, USB, audio,
 * 64-bit; disk MiB, colour depth, virtual processors; memory. */
const VmhsGuest kGuest_win31 = {
   "win31", "Windows 3.1", true, false, false, false, true, false,
   2048, 8, 1, GUEST_MEMORY(kMemSmall)};
// The fields are positional, and the six flags in a row are all of one type, so a swapped pair
// would compile without complaint. The 4096 MB disk becomes 4294967296 bytes.
const VmhsGuest kGuest_win95 = {
   "win95", "Windows 95", true, false, false, true, true, false,
   4096, 8, 1, GUEST_MEMORY(kMemWin9x)};
const VmhsGuest kGuest_win98 = {
   "win98", "Windows 98", true, false, false, true, true, false,
   4096, 8, 1, GUEST_MEMORY(kMemWin9x)};
const VmhsGuest kGuest_winMe = {
   "winMe", "Windows Me", true, false, false, true, true, false,
   4096, 8, 1, GUEST_MEMORY(kMemWin9x)};
// SCSI is the default disk here but the LSI adapter is not: the two flags are separate. In this
// table the LSI flag is set only where the SCSI flag is.
const VmhsGuest kGuest_winNT = {
   "winNT", "Windows NT", true, true, false, false, true, false,
   4096, 8, 1, GUEST_MEMORY(kMemWinNT)};
// The default guest of the windows families, named there by this key; renaming the key means
// changing kV8Families and kV7Families as well.
const VmhsGuest kGuest_win2000Pro = {
   "win2000Pro", "Windows 2000 Professional", true, true, false, true, true, false,
   8192, 8, 1, GUEST_MEMORY(kMemWin2000)};
// Takes the server series and two virtual processors, unlike the Professional record. On a host of
// 384 it is offered 256 where Professional is offered 176.
const VmhsGuest kGuest_win2000Serv = {
   "win2000Serv", "Windows 2000 Server", true, true, false, true, true, false,
   8192, 8, 2, GUEST_MEMORY(kMemWinServer)};
const VmhsGuest kGuest_win2000AdvServ = {
   "win2000AdvServ", "Windows 2000 Advanced Server", true, true, false, true, true, false,
   8192, 8, 2, GUEST_MEMORY(kMemWinServer)};
// The XP records turn the SCSI default off again, although the Windows 2000 ones have it on.
const VmhsGuest kGuest_winXPHome = {
   "winXPHome", "Windows XP Home Edition", true, false, false, true, true, false,
   8192, 8, 1, GUEST_MEMORY(kMemWinXP)};
const VmhsGuest kGuest_winXPPro = {
   "winXPPro", "Windows XP Professional", true, false, false, true, true, false,
   8192, 8, 1, GUEST_MEMORY(kMemWinXP)};
// Every 64-bit record in this table has both the SCSI and the LSI flag set. This one also uses the
// server memory series instead of kMemWinXP.
const VmhsGuest kGuest_winXPPro_64 = {
   "winXPPro-64", "Windows XP Professional x64 Edition", true, true, true, true, true, true,
   8192, 8, 2, GUEST_MEMORY(kMemWinServer)};
// The Windows Server 2003 records have audio off; among themselves they differ only in key, name
// and the 64-bit flag.
const VmhsGuest kGuest_winNetWeb = {
   "winNetWeb", "Windows Server 2003 Web Edition", true, true, true, true, false, false,
   8192, 8, 2, GUEST_MEMORY(kMemWinServer)};
const VmhsGuest kGuest_winNetStandard = {
   "winNetStandard", "Windows Server 2003 Standard Edition", true, true, true, true, false, false,
   8192, 8, 2, GUEST_MEMORY(kMemWinServer)};
const VmhsGuest kGuest_winNetEnterprise = {
   "winNetEnterprise", "Windows Server 2003 Enterprise Edition", true, true, true, true, false, false,
   8192, 8, 2, GUEST_MEMORY(kMemWinServer)};
const VmhsGuest kGuest_winNetBusiness = {
   "winNetBusiness", "Windows Small Business Server 2003", true, true, true, true, false, false,
   8192, 8, 2, GUEST_MEMORY(kMemWinServer)};
const VmhsGuest kGuest_winNetStandard_64 = {
   "winNetStandard-64", "Windows Server 2003 Standard x64 Edition", true, true, true, true, false, true,
   8192, 8, 2, GUEST_MEMORY(kMemWinServer)};
const VmhsGuest kGuest_winNetEnterprise_64 = {
   "winNetEnterprise-64", "Windows Server 2003 Enterprise x64 Edition", true, true, true, true, false, true,
   8192, 8, 2, GUEST_MEMORY(kMemWinServer)};
// Has the largest disk of the table: 24576 MB, written as 25769803776 bytes.
const VmhsGuest kGuest_longhorn = {
   "longhorn", "Windows Vista (experimental)", true, true, true, true, false, false,
   24576, 8, 1, GUEST_MEMORY(kMemLonghorn)};
const VmhsGuest kGuest_longhorn_64 = {
   "longhorn-64", "Windows Vista x64 Edition (experimental)", true, true, true, true, false, true,
   24576, 8, 1, GUEST_MEMORY(kMemLonghorn)};
// The Linux records have a colour depth of 16, the Windows ones 8.
const VmhsGuest kGuest_redhat = {
   "redhat", "Red Hat Linux", true, false, false, true, true, false,
   8192, 16, 1, GUEST_MEMORY(kMemLinux24)};
const VmhsGuest kGuest_rhel2 = {
   "rhel2", "Red Hat Enterprise Linux 2", true, false, false, true, true, false,
   8192, 16, 1, GUEST_MEMORY(kMemLinux24)};
const VmhsGuest kGuest_rhel3 = {
   "rhel3", "Red Hat Enterprise Linux 3", true, true, false, true, true, false,
   8192, 16, 2, GUEST_MEMORY(kMemLinux24)};
// Uses the 2.6 series where the 32-bit rhel3 uses the 2.4 one: on a host of 96 this guest is
// offered 32 with a warning, rhel3 64 without.
const VmhsGuest kGuest_rhel3_64 = {
   "rhel3-64", "Red Hat Enterprise Linux 3 64-bit", true, true, true, true, true, true,
   8192, 16, 2, GUEST_MEMORY(kMemLinux26)};
const VmhsGuest kGuest_rhel4 = {
   "rhel4", "Red Hat Enterprise Linux 4", true, true, true, true, true, false,
   8192, 16, 2, GUEST_MEMORY(kMemLinux26)};
const VmhsGuest kGuest_rhel4_64 = {
   "rhel4-64", "Red Hat Enterprise Linux 4 64-bit", true, true, true, true, true, true,
   8192, 16, 2, GUEST_MEMORY(kMemLinux26)};
const VmhsGuest kGuest_suse = {
   "suse", "SUSE Linux", true, false, false, true, true, false,
   8192, 16, 1, GUEST_MEMORY(kMemLinux24)};
const VmhsGuest kGuest_suse_64 = {
   "suse-64", "SUSE Linux 64-bit", true, true, true, true, true, true,
   8192, 16, 2, GUEST_MEMORY(kMemLinux26)};
// Unlike suse, it defaults to a SCSI disk, allows two processors and uses the 2.6 series.
const VmhsGuest kGuest_sles = {
   "sles", "SUSE Linux Enterprise Server", true, true, false, true, true, false,
   8192, 16, 2, GUEST_MEMORY(kMemLinux26)};
const VmhsGuest kGuest_sles_64 = {
   "sles-64", "SUSE Linux Enterprise Server 64-bit", true, true, true, true, true, true,
   8192, 16, 2, GUEST_MEMORY(kMemLinux26)};
const VmhsGuest kGuest_nld9 = {
   "nld9", "Novell Linux Desktop 9", true, false, false, true, true, false,
   8192, 16, 1, GUEST_MEMORY(kMemLinux26)};
const VmhsGuest kGuest_sjds = {
   "sjds", "Sun Java Desktop System", true, false, false, true, true, false,
   8192, 16, 1, GUEST_MEMORY(kMemLinux24)};
const VmhsGuest kGuest_mandrake = {
   "mandrake", "Mandrake Linux", true, false, false, true, true, false,
   8192, 16, 1, GUEST_MEMORY(kMemLinux24)};
const VmhsGuest kGuest_mandriva = {
   "mandriva", "Mandriva Linux", true, false, false, true, true, false,
   8192, 16, 1, GUEST_MEMORY(kMemLinux26)};
const VmhsGuest kGuest_mandriva_64 = {
   "mandriva-64", "Mandriva Linux 64-bit", true, true, true, true, true, true,
   8192, 16, 2, GUEST_MEMORY(kMemLinux26)};
const VmhsGuest kGuest_turbolinux = {
   "turbolinux", "Turbolinux", true, false, false, true, true, false,
   8192, 16, 1, GUEST_MEMORY(kMemLinux24)};
const VmhsGuest kGuest_ubuntu = {
   "ubuntu", "Ubuntu", true, false, false, true, true, false,
   8192, 16, 1, GUEST_MEMORY(kMemLinux26)};
const VmhsGuest kGuest_ubuntu_64 = {
   "ubuntu-64", "Ubuntu 64-bit", true, true, true, true, true, true,
   8192, 16, 2, GUEST_MEMORY(kMemLinux26)};
const VmhsGuest kGuest_other24xlinux = {
   "other24xlinux", "Other Linux 2.4.x kernel", true, false, false, true, true, false,
   8192, 16, 2, GUEST_MEMORY(kMemLinux24)};
// Stays on the 2.4 series, unlike rhel3-64.
const VmhsGuest kGuest_other24xlinux_64 = {
   "other24xlinux-64", "Other Linux 2.4.x kernel 64-bit", true, true, true, true, true, true,
   8192, 16, 2, GUEST_MEMORY(kMemLinux24)};
const VmhsGuest kGuest_other26xlinux = {
   "other26xlinux", "Other Linux 2.6.x kernel", true, true, true, true, true, false,
   8192, 16, 2, GUEST_MEMORY(kMemLinux26)};
const VmhsGuest kGuest_other26xlinux_64 = {
   "other26xlinux-64", "Other Linux 2.6.x kernel 64-bit", true, true, true, true, true, true,
   8192, 16, 2, GUEST_MEMORY(kMemLinux26)};
const VmhsGuest kGuest_otherlinux = {
   "otherlinux", "Other Linux", true, true, false, true, true, false,
   8192, 16, 2, GUEST_MEMORY(kMemLinux26)};
const VmhsGuest kGuest_otherlinux_64 = {
   "otherlinux-64", "Other Linux 64-bit", true, true, true, true, true, true,
   8192, 16, 2, GUEST_MEMORY(kMemLinux26)};
// Equal to otherlinux in everything but the key and the supported flag. Both show the same name,
// so only the key tells them apart.
const VmhsGuest kGuest_linux = {
   "linux", "Other Linux", false, true, false, true, true, false,
   8192, 16, 2, GUEST_MEMORY(kMemLinux26)};
// The NetWare records have SCSI, USB and audio all off and differ only in key and name.
const VmhsGuest kGuest_netware4 = {
   "netware4", "NetWare 4", true, false, false, false, false, false,
   4096, 8, 1, GUEST_MEMORY(kMemNetware)};
const VmhsGuest kGuest_netware5 = {
   "netware5", "NetWare 5", true, false, false, false, false, false,
   4096, 8, 1, GUEST_MEMORY(kMemNetware)};
const VmhsGuest kGuest_netware6 = {
   "netware6", "NetWare 6", true, false, false, false, false, false,
   4096, 8, 1, GUEST_MEMORY(kMemNetware)};
// An unsupported guest is still listed, with "supported" false; only the fallback in DefaultGuest
// passes it over.
const VmhsGuest kGuest_solaris6 = {
   "solaris6", "Solaris 6", false, true, false, false, true, false,
   8192, 16, 1, GUEST_MEMORY(kMemSolaris)};
const VmhsGuest kGuest_solaris7 = {
   "solaris7", "Solaris 7", false, true, false, false, true, false,
   8192, 16, 1, GUEST_MEMORY(kMemSolaris)};
const VmhsGuest kGuest_solaris8 = {
   "solaris8", "Solaris 8", false, true, false, false, true, false,
   8192, 16, 1, GUEST_MEMORY(kMemSolaris)};
const VmhsGuest kGuest_solaris9 = {
   "solaris9", "Solaris 9", true, true, false, false, true, false,
   8192, 16, 1, GUEST_MEMORY(kMemSolaris)};
// Unlike the older Solaris records it sets the LSI flag and allows two processors.
const VmhsGuest kGuest_solaris10 = {
   "solaris10", "Solaris 10", true, true, true, false, true, false,
   8192, 16, 2, GUEST_MEMORY(kMemSolaris)};
const VmhsGuest kGuest_solaris10_64 = {
   "solaris10-64", "Solaris 10 64-bit", true, true, true, false, true, true,
   8192, 16, 2, GUEST_MEMORY(kMemSolaris)};
// The default guest of the "other" families.
const VmhsGuest kGuest_dos = {
   "dos", "MS-DOS", true, false, false, false, true, false,
   8192, 8, 1, GUEST_MEMORY(kMemDos)};
const VmhsGuest kGuest_freeBSD = {
   "freeBSD", "FreeBSD", true, true, false, true, true, false,
   8192, 16, 1, GUEST_MEMORY(kMemLinux26)};
const VmhsGuest kGuest_freeBSD_64 = {
   "freeBSD-64", "FreeBSD 64-bit", true, true, true, true, true, true,
   8192, 16, 2, GUEST_MEMORY(kMemLinux26)};
// Unsupported, and listed for version 8 only.
const VmhsGuest kGuest_darwin = {
   "darwin", "Darwin", false, false, false, false, true, false,
   8192, 16, 1, GUEST_MEMORY(kMemLinux26)};
const VmhsGuest kGuest_other = {
   "other", "Other", true, false, false, false, true, false,
   8192, 16, 1, GUEST_MEMORY(kMemOs2)};
// One of the two 64-bit records limited to one virtual processor; the other is longhorn-64.
const VmhsGuest kGuest_other_64 = {
   "other-64", "Other 64-bit", true, true, true, false, true, true,
   8192, 16, 1, GUEST_MEMORY(kMemOs2)};
const VmhsGuest kGuest_os2 = {
   "os2", "OS2", false, false, false, false, true, false,
   8192, 16, 1, GUEST_MEMORY(kMemOs2)};

// The order is visible outside: it gives the numbers under "guests", and in the flat list these 19
// take "#0000" to "#0012". An insertion shifts every later number. The lists hold pointers, so
// both versions share one record per guest.
const VmhsGuest *const kV8_windows[] = {
   &kGuest_win31, &kGuest_win95, &kGuest_win98, &kGuest_winMe, &kGuest_winNT,
   &kGuest_win2000Pro, &kGuest_win2000Serv, &kGuest_win2000AdvServ, &kGuest_winXPHome,
   &kGuest_winXPPro, &kGuest_winXPPro_64, &kGuest_winNetWeb, &kGuest_winNetStandard,
   &kGuest_winNetEnterprise, &kGuest_winNetBusiness, &kGuest_winNetStandard_64,
   &kGuest_winNetEnterprise_64, &kGuest_longhorn, &kGuest_longhorn_64
};
// These 25 follow the windows guests in the flat list, from "#0013" to "#002b".
const VmhsGuest *const kV8_linux[] = {
   &kGuest_redhat, &kGuest_rhel2, &kGuest_rhel3, &kGuest_rhel3_64, &kGuest_rhel4,
   &kGuest_rhel4_64, &kGuest_suse, &kGuest_suse_64, &kGuest_sles, &kGuest_sles_64,
   &kGuest_nld9, &kGuest_sjds, &kGuest_mandrake, &kGuest_mandriva, &kGuest_mandriva_64,
   &kGuest_turbolinux, &kGuest_ubuntu, &kGuest_ubuntu_64, &kGuest_other24xlinux,
   &kGuest_other24xlinux_64, &kGuest_other26xlinux, &kGuest_other26xlinux_64,
   &kGuest_otherlinux, &kGuest_otherlinux_64, &kGuest_linux
};
const VmhsGuest *const kV8_netware[] = {
   &kGuest_netware4, &kGuest_netware5, &kGuest_netware6
};
const VmhsGuest *const kV8_solaris[] = {
   &kGuest_solaris6, &kGuest_solaris7, &kGuest_solaris8, &kGuest_solaris9, &kGuest_solaris10,
   &kGuest_solaris10_64
};
// The last seven of the 60 flat entries, "#0035" to "#003b".
const VmhsGuest *const kV8_other[] = {
   &kGuest_dos, &kGuest_freeBSD, &kGuest_freeBSD_64, &kGuest_darwin, &kGuest_other,
   &kGuest_other_64, &kGuest_os2
};

// The third field is the key of the default guest as text, and nothing checks it against the list
// beside it. Each key given here names a supported guest of its own family. The family order also
// sets the "families/#" numbers.
const VmhsGuestFamily kV8Families[] = {
   {"windows", "Microsoft Windows", "win2000Pro", kV8_windows, COUNT(kV8_windows)},
   {"linux", "Linux", "redhat", kV8_linux, COUNT(kV8_linux)},
   {"netware", "Novell NetWare", "netware5", kV8_netware, COUNT(kV8_netware)},
   {"solaris", "Sun Solaris", "solaris9", kV8_solaris, COUNT(kV8_solaris)},
   {"other", "Other", "dos", kV8_other, COUNT(kV8_other)},
};

// Leaves out the four 64-bit guests of kV8_windows; none of the version 7 lists has a 64-bit
// guest. Since the records are shared, a change to one shows in both versions.
const VmhsGuest *const kV7_windows[] = {
   &kGuest_win31, &kGuest_win95, &kGuest_win98, &kGuest_winMe, &kGuest_winNT,
   &kGuest_win2000Pro, &kGuest_win2000Serv, &kGuest_win2000AdvServ, &kGuest_winXPHome,
   &kGuest_winXPPro, &kGuest_winNetWeb, &kGuest_winNetStandard, &kGuest_winNetEnterprise,
   &kGuest_winNetBusiness, &kGuest_longhorn
};
// Besides the 64-bit guests it omits rhel4, nld9, sjds, mandriva and ubuntu. The numbers therefore
// differ between versions: suse is "#0003" here and "#0006" in the version 8 family.
const VmhsGuest *const kV7_linux[] = {
   &kGuest_redhat, &kGuest_rhel2, &kGuest_rhel3, &kGuest_suse, &kGuest_sles, &kGuest_mandrake,
   &kGuest_turbolinux, &kGuest_other24xlinux, &kGuest_other26xlinux, &kGuest_otherlinux,
   &kGuest_linux
};
const VmhsGuest *const kV7_netware[] = {
   &kGuest_netware4, &kGuest_netware5, &kGuest_netware6
};
const VmhsGuest *const kV7_solaris[] = {
   &kGuest_solaris6, &kGuest_solaris7, &kGuest_solaris8, &kGuest_solaris9, &kGuest_solaris10
};
// Without freeBSD-64, darwin and other-64.
const VmhsGuest *const kV7_other[] = {
   &kGuest_dos, &kGuest_freeBSD, &kGuest_other, &kGuest_os2
};

// Family keys, names, defaults and order match kV8Families, so a family has the same number in
// both versions.
const VmhsGuestFamily kV7Families[] = {
   {"windows", "Microsoft Windows", "win2000Pro", kV7_windows, COUNT(kV7_windows)},
   {"linux", "Linux", "redhat", kV7_linux, COUNT(kV7_linux)},
   {"netware", "Novell NetWare", "netware5", kV7_netware, COUNT(kV7_netware)},
   {"solaris", "Sun Solaris", "solaris9", kV7_solaris, COUNT(kV7_solaris)},
   {"other", "Other", "dos", kV7_other, COUNT(kV7_other)},
};

// The number does more than label: it names the "gosinfos" node, and 8 alone also feeds the flat
// list.
const VmhsGosVersion kVersion8 = {8, "windows", kV8Families, COUNT(kV8Families)};
// A number of 7 or less makes PopulateGosGuest add "rawKey".
const VmhsGosVersion kVersion7 = {7, "windows", kV7Families, COUNT(kV7Families)};

}  // namespace

const VmhsGosVersion *const kVmhsGosVersions[] = {&kVersion8, &kVersion7};
// Counted from the array, so another version needs only its entry above.
const int32_t kVmhsGosVersionCount = COUNT(kVmhsGosVersions);
