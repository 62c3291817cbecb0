/*
 * Pins down the library's error texts and the functions that turn other components' results into
 * OmnelError codes. One half compares the message table row by row with a golden copy, then checks
 * what callers get as text for known codes, unknown codes and codes overridden by a loaded message
 * file. The other half feeds sample results of the database, disk library, snapshot, host and
 * connection layers, and virtual machine message strings, to their translators. Expected values
 * are written as plain numbers, so renumbering a code shows up here as a failure. A change to the
 * table or to a mapping needs the matching change in these arrays.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <string>

#include "morwick/morwickErrors.h"
#include "msg.h"

namespace {

// One expected table row. The array's order counts too, since the test compares by index.
struct TextRow {
   OmnelError code;
   // Only the last part of the message id; the test puts "msg.morwickErrMsgId." in front of it.
   const char *id;
   // The built-in English text, spelling and spacing included, because it is compared exactly.
   const char *text;
};

/* Every row as the table gives it, in row order. */
const TextRow kGolden[] = {
   {0, "OMNEL_OK",
    "The operation was successful"},
   {2, "OMNEL_E_OUT_OF_MEMORY",
    "Memory allocation failed: out of memory"},
   {3, "OMNEL_E_INVALID_ARG",
    "One of the parameters was invalid"},
   {16, "RUKI_VMDB_ERROR",
    "The system returned an error. Communication with the virtual machine may have been interrupted"},
   {17, "RUKI_RPC_ERROR",
    "The procedure returned an error. A guest may have unexpectedly stopped"},
   {4, "OMNEL_E_FILE_NOT_FOUND",
    "A file was not found"},
   {5, "OMNEL_E_OBJECT_IS_BUSY",
    "This function cannot be performed because the handle is executing another function"},
   {6, "OMNEL_E_NOT_SUPPORTED",
    "The operation is not supported for the specified parameters"},
   {7, "OMNEL_E_FILE_ERROR",
    "A file access error occurred on the host or guest operating system"},
   {8, "OMNEL_E_DISK_FULL",
    "An error occurred while writing a file; the disk is full. Data has not been saved. Free some space and try again"},
   {9, "OMNEL_E_INCORRECT_FILE_TYPE",
    "An error occurred while accessing a file: wrong file type"},
   {10, "OMNEL_E_CANCELLED",
    "The operation was cancelled"},
   {11, "OMNEL_E_FILE_READ_ONLY",
    "The file is write-protected"},
   {12, "OMNEL_E_FILE_ALREADY_EXISTS",
    "The file already exists"},
   {13, "OMNEL_E_FILE_ACCESS_ERROR",
    "You do not have access rights to this file"},
   {15, "OMNEL_E_FILE_ALREADY_LOCKED",
    "The file is already in use"},
   {1000, "OMNEL_E_INVALID_HANDLE",
    "The handle is not a valid Morwick object"},
   {1001, "OMNEL_E_NOT_SUPPORTED_ON_HANDLE_TYPE",
    "The operation is not supported on this type of handle"},
   {1002, "OMNEL_E_TOO_MANY_HANDLES",
    "Too many handles are open"},
   {2000, "OMNEL_E_NOT_FOUND",
    "Invalid file - a required section of the file is missing"},
   {2001, "OMNEL_E_TYPE_MISMATCH",
    "Invalid file - an object has the wrong type"},
   {2002, "OMNEL_E_INVALID_XML",
    "Invalid file - contents may be corrupt"},
   {3000, "OMNEL_E_TIMEOUT_WAITING_FOR_TOOLS",
    "Timeout error while waiting for the guest tools to start"},
   {3001, "OMNEL_E_UNRECOGNIZED_COMMAND",
    "An action contains an unrecognized command"},
   {3003, "OMNEL_E_OP_NOT_SUPPORTED_ON_GUEST",
    "The requested operation is not supported on this guest operating system"},
   {3004, "OMNEL_E_PROGRAM_NOT_STARTED",
    "A program could not run on the guest operating system"},
   {3005, "OMNEL_E_CANNOT_START_READ_ONLY_VM",
    "Cannot power on a read-only virtual machine"},
   {3006, "OMNEL_E_VM_NOT_RUNNING",
    "The virtual machine needs to be powered on"},
   {3007, "OMNEL_E_VM_IS_RUNNING",
    "The virtual machine should not be powered on. It appears to be running already"},
   {3008, "OMNEL_E_CANNOT_CONNECT_TO_VM",
    "Cannot connect to the virtual machine"},
   {3009, "OMNEL_E_POWEROP_SCRIPTS_NOT_AVAILABLE",
    "Cannot execute scripts"},
   {3010, "OMNEL_E_NO_GUEST_OS_INSTALLED",
    "No operating system installed in the VM"},
   {3011, "OMNEL_E_VM_INSUFFICIENT_HOST_MEMORY",
    "Not enough physical memory is available to power on this virtual machine"},
   {3013, "OMNEL_E_VM_NOT_ENOUGH_CPUS",
    "This virtual machine is configured to run with 2 CPUs, but the host only has 1 CPU.                                                     The virtual machine cannot be powered on."},
   {3015, "OMNEL_E_GUEST_USER_PERMISSIONS",
    "Insufficient permissions in guest operating system"},
   {3014, "OMNEL_E_HOST_USER_PERMISSIONS",
    "Insufficient permissions in host operating system"},
   {3016, "OMNEL_E_TOOLS_NOT_RUNNING",
    "Guest tools is not running"},
   {4000, "OMNEL_E_VM_NOT_FOUND",
    "The virtual machine cannot be found"},
   {4001, "OMNEL_E_NOT_SUPPORTED_FOR_VM_VERSION",
    "The operation is not supported for this virtual machine version"},
   {4002, "OMNEL_E_CANNOT_READ_VM_CONFIG",
    "Cannot read the virtual machine configuration file"},
   {4003, "OMNEL_E_TEMPLATE_VM",
    "Cannot perform this operation on a template virtual machine"},
   {4004, "OMNEL_E_VM_ALREADY_LOADED",
    "The virtual machine has already been loaded"},
   {5000, "OMNEL_E_VM_IS_IN_VMTEAM",
    "The virtual machine belongs to a Team"},
   {5001, "OMNEL_E_VM_IS_NOT_IN_VMTEAM",
    "The virtual machine does not belong to a Team"},
   {5002, "OMNEL_E_VMTEAM_IS_RUNNING",
    "The team is powered on"},
   {5003, "OMNEL_E_DIFFERENT_VM",
    "The virtual machine does not match the missing virtual machine"},
   {5004, "OMNEL_E_REMOVE_NETWORK_IN_USE",
    "The LAN Segment cannot be removed until all virtual machines connected to it have been powered off"},
   {5005, "OMNEL_E_VMTEAM_IS_IN_POWER_OP",
    "The team is in the middle of a power operation"},
   {5006, "OMNEL_E_TOO_MANY_VMS",
    "Unable to power on all the virtual machines in the team.  Either this computer does not have adequate resources to run that number of virtual machines or the number of powered on virtual machines has reached the maximum number allowed by the software"},
   {6000, "OMNEL_E_UNRECOGNIZED_PROPERTY",
    "Unrecognized handle property identifier"},
   {6001, "OMNEL_E_INVALID_PROPERTY_VALUE",
    "Invalid property value"},
   {6002, "OMNEL_E_READ_ONLY_PROPERTY",
    "Cannot change a read-only property"},
   {6003, "OMNEL_E_MISSING_REQUIRED_PROPERTY",
    "This handle is missing a required property"},
   {7003, "RUKI_HANDLE_WORKING_COPY_EXISTS",
    "Another client is already editing this handle"},
   {8000, "OMNEL_E_BAD_VM_INDEX",
    "The index parameter does not correspond to a result set"},
   {9000, "RUKI_UNSUPPORTED_FILE_SYSTEM",
    "This file system type is not supported"},
   {10000, "RUKI_INVALID_MESSAGE_HEADER",
    "A message header was corrupted or has the incorrect version"},
   {10001, "RUKI_INVALID_MESSAGE_BODY",
    "A message body was corrupted or is missing"},
   {11000, "RUKI_NOTHING_TO_REPAIR",
    "There is nothing to repair on this handle"},
   {11001, "RUKI_NEED_DIFFERENT_REPAIR",
    "This handle requires a different repair"},
   {13000, "RUKI_SNAPSHOT_INVAL",
    "The operation completed successfully"},
   {13001, "RUKI_SNAPSHOT_DUMPER",
    "Unable to open snapshot file"},
   {13002, "RUKI_SNAPSHOT_DISKLIB",
    "Disk problem"},
   {13003, "RUKI_SNAPSHOT_NOTFOUND",
    "A file by that name does not exist"},
   {13004, "RUKI_SNAPSHOT_EXISTS",
    "A file by that name already exists"},
   {13005, "RUKI_SNAPSHOT_VERSION",
    "Snapshots are not allowed on this virtual machine"},
   {13006, "RUKI_SNAPSHOT_NOPERM",
    "Insufficient permissions"},
   {13007, "RUKI_SNAPSHOT_CONFIG",
    "Something is wrong with the configuration file"},
   {13008, "RUKI_SNAPSHOT_NOCHANGE",
    "The state of the virtual machine has not changed since the last snapshot operation"},
   {13009, "RUKI_SNAPSHOT_CHECKPOINT",
    "Unable to save snapshot file"},
   {13010, "RUKI_SNAPSHOT_LOCKED",
    "A snapshot operation is already in progress"},
   {13011, "RUKI_SNAPSHOT_INCONSISTENT",
    "The snapshot files are in an inconsistent state"},
   {13012, "RUKI_SNAPSHOT_NAMETOOLONG",
    "The filename is too long"},
   {13013, "RUKI_SNAPSHOT_MORWICKFILE",
    "Cannot snapshot all metadata files"},
   {13014, "RUKI_SNAPSHOT_DISKLOCKED",
    "One or more of the disks are busy"},
   {13015, "RUKI_SNAPSHOT_DUPLICATEDDISK",
    "The virtual disk is used multiple times"},
   {13016, "RUKI_SNAPSHOT_INDEPENDENTDISK",
    "Powered on snapshot are not allowed on virtual machines with indpendent disks"},
   {13017, "RUKI_SNAPSHOT_NONUNIQUE_NAME",
    "The name does not uniquely identify one snapshot"},
   {18000, "RUKI_ERROR_CANNOT_CONNECT_TO_HOST",
    "Cannot connect to host"},
   {18001, "RUKI_ERROR_NOT_FOR_REMOTE_HOST",
    "This feature can only be supported on local host"},
   {19000, "RUKI_SCREEN_CAPTURE_ERROR",
    "Could not capture screen"},
   {19002, "RUKI_SCREEN_CAPTURE_COMPRESSION_FAIL",
    "Could not compress screen capture"},
   {19003, "RUKI_SCREEN_CAPTURE_LARGE_DATA",
    "The screen capture data is larger than the given maximum size"},
   {19001, "RUKI_SCREEN_CAPTURE_BAD_FORMAT",
    "Requested unsupported format"},
   {1, "OMNEL_E_FAIL",
    "Internal error"},
};

// Answers the text a caller would see for a code, as a std::string so that comparisons are by
// content. The library hands over a heap string that the caller must free, which is done here once
// for all tests.
std::string
Text(OmnelError code)
{
   char *text = Morwick_GetErrorText(code);
   // A null answer becomes "(null)" because building a std::string from a null pointer is
   // undefined; the comparison then fails with a readable value. The copy has to be made before
   // the free below.
   std::string copy = text ? text : "(null)";
   free(text);
   return copy;
}

TEST(MorwickErrorText, EveryRowGolden)
{
   // Must be an ASSERT: the loop runs to the library's row count and indexes kGolden with it, so a
   // longer library table would read past the end of the golden one.
   ASSERT_EQ(sizeof kGolden / sizeof kGolden[0], (size_t)MORWICK_ERROR_TEXT_ROWS);
   for (size_t i = 0; i < MORWICK_ERROR_TEXT_ROWS; i++) {
      const TextRow &g = kGolden[i];
      // The stored form carries a marker and the message id before the default text. For code 4 it
      // is "@&!*@*@(msg.morwickErrMsgId.OMNEL_E_FILE_NOT_FOUND)A file was not found".
      std::string message = std::string("@&!*@*@(msg.morwickErrMsgId.") + g.id + ")" + g.text;
      // Compares by position, so moving a row fails even if its content is intact. The order is
      // not numeric: 16 and 17 come before 4, 3015 before 3014, and 1 is the last row.
      EXPECT_EQ(morwickErrorTable[i].code, g.code) << i;
      EXPECT_EQ(MorwickError_LookupText(g.code), message) << g.id;
      // The caller's text has lost the marker and the id: code 4 gives just "A file was not
      // found". This holds only while no message file overrides the defaults.
      EXPECT_EQ(Text(g.code), g.text) << g.id;
   }
   /* The text of 3013 keeps the 53 spaces between its sentences. */
   EXPECT_NE(Text(3013).find("1 CPU." + std::string(53, ' ') + "The virtual"), std::string::npos);
}

TEST(MorwickErrorText, UnknownCodesAreInternalErrors)
{
   // 7004 and 16044 are codes the library uses but has no row for. 12ull << 32 has 32 zero low
   // bits, so a lookup that narrowed the code to 32 bits would take it for 0 and report success;
   // ~0ull is the largest value the type holds.
   for (OmnelError code : {7004ull, 16044ull, 12ull << 32, ~0ull}) {
      EXPECT_EQ(Text(code), "Internal error") << code;
   }
}

// A loaded message file replaces the text of the ids it names, and the other codes keep their
// built-in text.
TEST(MorwickErrorText, CatalogueOverridesTheDefault)
{
   // A writable array, because mkdtemp puts the chosen name in place of the X's.
   char dir[] = "/tmp/morwickErrXXXXXX";
   ASSERT_NE(mkdtemp(dir), nullptr);
   std::string path = std::string(dir) + "/tamric.vmsg";
   // The stream is a temporary, so it is flushed and closed at the end of this statement, before
   // the file is loaded.
   std::ofstream(path) << "msg.morwickErrMsgId.OMNEL_E_INVALID_HANDLE = \"Poignee invalide\"\n";
   ASSERT_TRUE(Msg_LoadMessageFile("xx", path.c_str()));
   EXPECT_EQ(Text(1000), "Poignee invalide");
   // 1001 is absent from the file, so its default must still come through.
   EXPECT_EQ(Text(1001), "The operation is not supported on this type of handle");
   // Goes back to the defaults. Without this the replaced text for 1000 could reach EveryRowGolden
   // when tests are shuffled or repeated in one process.
   Msg_SetLocale(nullptr, nullptr);
   unlink(path.c_str());
   rmdir(dir);
}

// The sign alone does not decide the outcome: 0 and 3 both become success, while 4 becomes 16, the
// same as -60 and -2. Several results may share a code, as -33, -32 and -31 do with 3006.
TEST(MorwickErrorTranslate, DatabaseResults)
{
   const struct {
      int result;
      OmnelError expected;
   } cases[] = {{0, 0},     {3, 0},      {-58, 4002}, {-57, 1}, {-44, 1},  {-1, 1},
                {-55, 4},   {-51, 3006}, {-45, 3006}, {-41, 3006}, {-33, 3006}, {-32, 3006},
                {-31, 3006}, {-14, 3006}, {-48, 10},  {-39, 13}, {-38, 13}, {-37, 13},
                {-7, 2},    {-60, 16},   {4, 16},     {-2, 16}};
   for (const auto &c : cases) {
      EXPECT_EQ(MorwickTranslateVmdbError(c.result), c.expected) << c.result;
   }
}

// Many cases share a low byte and differ in the bits above it, and both parts matter: 0x0507 gives
// 14004, 0x0707 gives 14005 and 0x0907 falls back to 1. With nothing above the low byte, 0x07 and
// 0x22 count as success but 0x09 is a failure.
TEST(MorwickErrorTranslate, DiskLibraryResults)
{
   const struct {
      uint32_t result;
      OmnelError expected;
   } cases[] = {
      {0x00, 0},        {0x03, 0},        {0x01, 16000},    {0x2B, 16030},    {0x27, 12},
      {0x0507, 14004},  {0x0707, 14005},  {0x07, 0},        {0x0907, 1},      {0x5008, 14005},
      {0x3008, 12},     {0xB008, 1},      {0xC008, 1},      {0x09, 1},        {0x0209, 1},
      {0x020A, 17000},  {0x0C0A, 17007},  {0x0D0A, 1},      {0x0A0B, 3},      {0x0F22, 14013},
      {0x1522, 1},      {0x0724, 1000},   {0x1B24, 1},      {0x1C24, 1},      {0x22, 0},
      {0x2C, 1},        {0x010C, 1},      {0xFF, 1},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(MorwickTranslateDiskLibError(c.result), c.expected) << std::hex << c.result;
   }
   // Indexed by the detail value. The codes do not rise with it: 2 gives 16046 and 3 gives 16045,
   // so the mapping cannot be replaced by an offset.
   const OmnelError detail[] = {0, 16044, 16046, 16045, 2, 16048, 3, 16049, 16050, 16051, 13, 1, 1, 1, 1};
   for (int32_t v = 0; v < 15; v++) {
      EXPECT_EQ(MorwickTranslateDiskLibDetail(v), detail[v]) << v;
   }
   // The argument is signed, so a lookup that checked only the upper bound would read before its
   // table.
   EXPECT_EQ(MorwickTranslateDiskLibDetail(-1), 1u);
}

TEST(MorwickErrorTranslate, SnapshotHostConnectionAndMessages)
{
   // Indexed by the snapshot result, 0 to 22. General codes sit between the 13000 ones, such as 3
   // giving 7 and 17 giving 4, so no fixed offset works here either.
   const OmnelError snapshot[] = {0,     13000, 2,     7,     13001, 13002, 4002, 13003,
                                  13004, 13005, 13006, 13007, 13008, 13009, 13010, 13011,
                                  13012, 4,     13013, 4003,  13014, 13015, 1};
   for (int r = 0; r <= 22; r++) {
      EXPECT_EQ(MorwickTranslateSnapshotError(r), snapshot[r]) << r;
   }
   EXPECT_EQ(MorwickTranslateSnapshotError(-1), 1u);

   // The known sentence is found behind a prefix, so the match is not tied to the start of the
   // string. Other strings, and null, give 16 and not success.
   EXPECT_EQ(MorwickTranslateHostError("x: Login (username/password) incorrect"), 3014u);
   EXPECT_EQ(MorwickTranslateHostError("refused"), 16u);
   EXPECT_EQ(MorwickTranslateHostError(nullptr), 16u);
   EXPECT_EQ(MorwickTranslateCnxError(0), 0u);
   EXPECT_EQ(MorwickTranslateCnxError(4), 3014u);
   EXPECT_EQ(MorwickTranslateCnxError(5), 3008u);

   // Filled in by each successful match below; the return value tells whether the message was
   // recognised.
   OmnelError code = 0;
   /* The memory sentence is tested before the CPU sentence. */
   EXPECT_TRUE(MorwickTranslateVMMessage(
      "This virtual machine is configured to run with 2 CPUs, but the host only has 1 CPU. "
      "Not enough physical memory is available to power on this virtual machine.", &code));
   EXPECT_EQ(code, 3011u);
   EXPECT_TRUE(MorwickTranslateVMMessage(
      "Cannot power on virtual machine: Too many virtual machines.", &code));
   EXPECT_EQ(code, 5006u);
   EXPECT_TRUE(MorwickTranslateVMMessage(
      "The configuration file does not specify a guest operating system.", &code));
   EXPECT_EQ(code, 3010u);
   EXPECT_FALSE(MorwickTranslateVMMessage("Something else", &code));
   EXPECT_FALSE(MorwickTranslateVMMessage(nullptr, &code));
   // A null message or a null result pointer is answered with false.
   EXPECT_FALSE(MorwickTranslateVMMessage("x", nullptr));
}

} // namespace
