/*
 * morwickPropertyTables.cpp --
 *
 *    The property tables of every handle type (morwickPropertyTables.h).
 */
#include "morwick/morwickPropertyTables.h"

// Holds, per handle type, the rows that give a property id its value type and storage kind, and
// finds rows by id. DB rows carry a path, FILE rows a key, LOCAL and NONE rows neither, and TYPE
// rows a name in some cases. Each table ends in a row with id 0, where walks stop, so 0 cannot be
// a property id. Lookups return pointers into these shared constant rows. ROW leaves the second
// path null and pastes its type and kind arguments, so they are written as bare suffixes such as
// INT32 or FILE.
#define ROW(id, type, kind, path) {id, MORWICK_PROP_##type, MORWICK_STORE_##kind, 0, path, nullptr}

// The one id here is 64 bits wide, so variadic callers must use an int64_t for it.
// MorwickPropertyTable_FindAny searches this table last, so an id 1 added to another table it
// searches would hide this row.
const MorwickPropertyRow morwickCommonProperties[] = {
   ROW(1, INT64, TYPE, nullptr),
   {0},
};

// Where a DB row has a second path, it is the first with ruk/cfgState/ replaced by in/:
// ruk/cfgState/val/name becomes in/val/name. DB rows 111, 112, 114, 115, 146 and 193 to 195 have
// none. The cpuid ids follow a rule: 153, plus 5 per register (eax, ebx, ecx, edx), plus the
// position of the leaf in 0, 1, 80, 81, 88, plus 20 for the _amd form. So cpuid_81_ecx is 153 + 10
// + 3 = 166, and its _amd row is 186.
const MorwickPropertyRow morwickVMProperties[] = {
   {100, MORWICK_PROP_STRING, MORWICK_STORE_TYPE, 0, "url", nullptr},
   {101, MORWICK_PROP_INT32, MORWICK_STORE_DB, 0, "ruk/cfgState/val/dev/#_vcpu/class/vcpu/num", "in/val/dev/#_vcpu/class/vcpu/num"},
   {151, MORWICK_PROP_INT32, MORWICK_STORE_DB, 0, "ruk/cfgState/val/vramSize", "in/val/vramSize"},
   {153, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_0_eax", "in/val/cpuid/cpuid_0_eax"},
   {173, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_0_eax_amd", "in/val/cpuid/cpuid_0_eax_amd"},
   {154, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_1_eax", "in/val/cpuid/cpuid_1_eax"},
   {174, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_1_eax_amd", "in/val/cpuid/cpuid_1_eax_amd"},
   {155, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_80_eax", "in/val/cpuid/cpuid_80_eax"},
   {175, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_80_eax_amd", "in/val/cpuid/cpuid_80_eax_amd"},
   {156, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_81_eax", "in/val/cpuid/cpuid_81_eax"},
   {176, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_81_eax_amd", "in/val/cpuid/cpuid_81_eax_amd"},
   {157, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_88_eax", "in/val/cpuid/cpuid_88_eax"},
   {177, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_88_eax_amd", "in/val/cpuid/cpuid_88_eax_amd"},
   {158, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_0_ebx", "in/val/cpuid/cpuid_0_ebx"},
   {178, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_0_ebx_amd", "in/val/cpuid/cpuid_0_ebx_amd"},
   {159, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_1_ebx", "in/val/cpuid/cpuid_1_ebx"},
   {179, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_1_ebx_amd", "in/val/cpuid/cpuid_1_ebx_amd"},
   {160, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_80_ebx", "in/val/cpuid/cpuid_80_ebx"},
   {180, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_80_ebx_amd", "in/val/cpuid/cpuid_80_ebx_amd"},
   {161, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_81_ebx", "in/val/cpuid/cpuid_81_ebx"},
   {181, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_81_ebx_amd", "in/val/cpuid/cpuid_81_ebx_amd"},
   {162, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_88_ebx", "in/val/cpuid/cpuid_88_ebx"},
   {182, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_88_ebx_amd", "in/val/cpuid/cpuid_88_ebx_amd"},
   {163, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_0_ecx", "in/val/cpuid/cpuid_0_ecx"},
   {183, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_0_ecx_amd", "in/val/cpuid/cpuid_0_ecx_amd"},
   {164, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_1_ecx", "in/val/cpuid/cpuid_1_ecx"},
   {184, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_1_ecx_amd", "in/val/cpuid/cpuid_1_ecx_amd"},
   {165, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_80_ecx", "in/val/cpuid/cpuid_80_ecx"},
   {185, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_80_ecx_amd", "in/val/cpuid/cpuid_80_ecx_amd"},
   {166, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_81_ecx", "in/val/cpuid/cpuid_81_ecx"},
   {186, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_81_ecx_amd", "in/val/cpuid/cpuid_81_ecx_amd"},
   {167, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_88_ecx", "in/val/cpuid/cpuid_88_ecx"},
   {187, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_88_ecx_amd", "in/val/cpuid/cpuid_88_ecx_amd"},
   {168, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_0_edx", "in/val/cpuid/cpuid_0_edx"},
   {188, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_0_edx_amd", "in/val/cpuid/cpuid_0_edx_amd"},
   {169, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_1_edx", "in/val/cpuid/cpuid_1_edx"},
   {189, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_1_edx_amd", "in/val/cpuid/cpuid_1_edx_amd"},
   {170, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_80_edx", "in/val/cpuid/cpuid_80_edx"},
   {190, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_80_edx_amd", "in/val/cpuid/cpuid_80_edx_amd"},
   {171, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_81_edx", "in/val/cpuid/cpuid_81_edx"},
   {191, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_81_edx_amd", "in/val/cpuid/cpuid_81_edx_amd"},
   {172, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_88_edx", "in/val/cpuid/cpuid_88_edx"},
   {192, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/cpuid/cpuid_88_edx_amd", "in/val/cpuid/cpuid_88_edx_amd"},
   {102, MORWICK_PROP_INT32, MORWICK_STORE_FILE, 0, "VMType", nullptr},
   {103, MORWICK_PROP_STRING, MORWICK_STORE_TYPE, 0, nullptr, nullptr},
   {104, MORWICK_PROP_STRING, MORWICK_STORE_FILE, 0, "BaseRUKPathName", nullptr},
   {105, MORWICK_PROP_STRING, MORWICK_STORE_FILE, 0, "ParentVMTeamPathName", nullptr},
   {106, MORWICK_PROP_INT32, MORWICK_STORE_DB, 0, "ruk/cfgState/val/dev/#_memory/class/memory/sizeMb", "in/val/dev/#_memory/class/memory/sizeMb"},
   {107, MORWICK_PROP_BOOL, MORWICK_STORE_FILE, 0, "ReadOnlyVM", nullptr},
   {108, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/name", "in/val/name"},
   {109, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/guestOS", "in/val/guestOS"},
   {110, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/annotation", "in/val/annotation"},
   {111, MORWICK_PROP_INT32, MORWICK_STORE_DB, 0, "ruk/cfgVersion", nullptr},
   {112, MORWICK_PROP_INT32, MORWICK_STORE_DB, 0, "ruk/hwVersion", nullptr},
   {113, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/logFileName", "in/val/logFileName"},
   {114, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/nvramFileName", nullptr},
   {115, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/migrateHostlog", nullptr},
   {116, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/uuid/location", "in/val/uuid/location"},
   {117, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/uuid/bios", "in/val/uuid/bios"},
   {118, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/opt/redoLogDir", "in/val/opt/redoLogDir"},
   {119, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/opt/suspendDirectory", "in/val/opt/suspendDirectory"},
   {120, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/opt/checkpointCptConfigName", "in/val/opt/checkpointCptConfigName"},
   {121, MORWICK_PROP_BOOL, MORWICK_STORE_DB, 0, "ruk/cfgState/val/useToe", "in/val/useToe"},
   {122, MORWICK_PROP_BOOL, MORWICK_STORE_DB, 0, "ruk/cfgState/val/opt/runWithDebugInfo", "in/val/opt/runWithDebugInfo"},
   {123, MORWICK_PROP_BOOL, MORWICK_STORE_DB, 0, "ruk/cfgState/val/opt/enableLogging", "in/val/opt/enableLogging"},
   {124, MORWICK_PROP_BOOL, MORWICK_STORE_DB, 0, "ruk/cfgState/val/opt/disableAcceleration", "in/val/opt/disableAcceleration"},
   {125, MORWICK_PROP_STRING, MORWICK_STORE_FILE, 0, "VMId", nullptr},
   {126, MORWICK_PROP_STRING, MORWICK_STORE_FILE, 0, "VMTeamId", nullptr},
   {127, MORWICK_PROP_STRING, MORWICK_STORE_TYPE, 0, nullptr, nullptr},
   {128, MORWICK_PROP_BOOL, MORWICK_STORE_DB, 0, "ruk/cfgState/val/inVMTeam", "in/val/inVMTeam"},
   {129, MORWICK_PROP_INT32, MORWICK_STORE_TYPE, 0, nullptr, nullptr},
   {130, MORWICK_PROP_STRING, MORWICK_STORE_TYPE, 0, "upgradeVmLastMessageId", nullptr},
   {131, MORWICK_PROP_STRING, MORWICK_STORE_TYPE, 0, "upgradeVmLastMessageText", nullptr},
   {132, MORWICK_PROP_BOOL, MORWICK_STORE_DB, 0, "ruk/cfgState/val/toolScripts/afterPowerOn", "in/val/toolScripts/afterPowerOn"},
   {133, MORWICK_PROP_BOOL, MORWICK_STORE_DB, 0, "ruk/cfgState/val/toolScripts/afterResume", "in/val/toolScripts/afterResume"},
   {134, MORWICK_PROP_BOOL, MORWICK_STORE_DB, 0, "ruk/cfgState/val/toolScripts/beforeSuspend", "in/val/toolScripts/beforeSuspend"},
   {135, MORWICK_PROP_BOOL, MORWICK_STORE_DB, 0, "ruk/cfgState/val/toolScripts/beforePowerOff", "in/val/toolScripts/beforePowerOff"},
   {136, MORWICK_PROP_INT32, MORWICK_STORE_DB, 0, "ruk/cfgState/val/sched/cpu/min", "in/val/sched/cpu/min"},
   {137, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/sched/cpu/max", "in/val/sched/cpu/max"},
   {138, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/sched/cpu/units", "in/val/sched/cpu/units"},
   {139, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/sched/cpu/shares", "in/val/sched/cpu/shares"},
   {140, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/sched/cpu/affinity", "in/val/sched/cpu/affinity"},
   {141, MORWICK_PROP_INT32, MORWICK_STORE_DB, 0, "ruk/cfgState/val/sched/mem/min", "in/val/sched/mem/min"},
   {142, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/sched/mem/max", "in/val/sched/mem/max"},
   {143, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/sched/mem/shares", "in/val/sched/mem/shares"},
   {144, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/sched/mem/affinity", "in/val/sched/mem/affinity"},
   {145, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/sched/group", "in/val/sched/group"},
   {146, MORWICK_PROP_INT32, MORWICK_STORE_DB, 0, "ruk/id", nullptr},
   {147, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/powerType/powerOff", "in/val/powerType/powerOff"},
   {148, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/powerType/suspend", "in/val/powerType/suspend"},
   {149, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/powerType/reset", "in/val/powerType/reset"},
   {150, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "ruk/cfgState/val/opt/fileSearchPath", "in/val/opt/fileSearchPath"},
   {4400, MORWICK_PROP_STRING, MORWICK_STORE_LOCAL16, 0, nullptr, nullptr},
   {4401, MORWICK_PROP_STRING, MORWICK_STORE_LOCAL16, 0, nullptr, nullptr},
   {4402, MORWICK_PROP_INT32, MORWICK_STORE_LOCAL16, 0, nullptr, nullptr},
   {4500, MORWICK_PROP_STRING, MORWICK_STORE_LOCAL32, 0, nullptr, nullptr},
   {4511, MORWICK_PROP_STRING, MORWICK_STORE_LOCAL32, 0, nullptr, nullptr},
   {4501, MORWICK_PROP_INT32, MORWICK_STORE_LOCAL16, 0, nullptr, nullptr},
   {4502, MORWICK_PROP_INT32, MORWICK_STORE_LOCAL32, 0, nullptr, nullptr},
   {4503, MORWICK_PROP_STRING, MORWICK_STORE_LOCAL32, 0, nullptr, nullptr},
   {4504, MORWICK_PROP_STRING, MORWICK_STORE_LOCAL32, 0, nullptr, nullptr},
   {4505, MORWICK_PROP_STRING, MORWICK_STORE_LOCAL32, 0, nullptr, nullptr},
   {4506, MORWICK_PROP_STRING, MORWICK_STORE_LOCAL32, 0, nullptr, nullptr},
   {4507, MORWICK_PROP_STRING, MORWICK_STORE_LOCAL32, 0, nullptr, nullptr},
   {4508, MORWICK_PROP_STRING, MORWICK_STORE_LOCAL32, 0, nullptr, nullptr},
   {4509, MORWICK_PROP_STRING, MORWICK_STORE_LOCAL32, 0, nullptr, nullptr},
   {4510, MORWICK_PROP_STRING, MORWICK_STORE_LOCAL32, 0, nullptr, nullptr},
   {152, MORWICK_PROP_INT32, MORWICK_STORE_LOCAL32, 0, nullptr, nullptr},
   {193, MORWICK_PROP_BOOL, MORWICK_STORE_DB, 0, "guest/caps/resolutionSet", nullptr},
   {194, MORWICK_PROP_INT32, MORWICK_STORE_DB, 0, "duz/virtualScreen/width", nullptr},
   {195, MORWICK_PROP_INT32, MORWICK_STORE_DB, 0, "duz/virtualScreen/height", nullptr},
   {196, MORWICK_PROP_BOOL, MORWICK_STORE_TYPE, 0, nullptr, nullptr},
   {0},
};

// Ids 501 and 502 are FILE rows with a key, while 500 and 503 are TYPE rows, 503 without a name.
// The key VMTeamId also appears in the VM table as id 126, so the id and not the key tells the two
// properties apart.
const MorwickPropertyRow morwickTeamProperties[] = {
   ROW(500, STRING, TYPE, "url"),
   ROW(501, STRING, FILE, "name"),
   ROW(502, STRING, FILE, "VMTeamId"),
   ROW(503, INT32, TYPE, nullptr),
   {0},
};

// All rows are of FILE kind, so each carries its key. The key "name" is also used by team row 501:
// keys need not be unique across tables, since lookups here go by id.
const MorwickPropertyRow morwickLanSegmentProperties[] = {
   ROW(700, INT32, FILE, "Bandwidth"),
   ROW(701, INT32, FILE, "PercentPacketLossSimulated"),
   ROW(702, STRING, FILE, "name"),
   ROW(703, STRING, FILE, "PVN"),
   {0},
};

// Each row is a TYPE row without a name, so the id is the only link to the value. Ids 3001 and
// 3010 are the only handle-valued rows in these tables; Morwick_SavePropertiesToList and
// Morwick_LoadPropertiesFromList skip such rows. Blobs also occur only here (3038, 3039, 3044) and
// take data, then size, in a variadic set. Ids 3008, 3009, 3025 to 3027 and 3033 have no row, so
// the variadic list calls answer OMNEL_E_UNRECOGNIZED_PROPERTY for them.
const MorwickPropertyRow morwickJobProperties[] = {
   ROW(3000, INT64, TYPE, nullptr),  ROW(3001, HANDLE, TYPE, nullptr),
   ROW(3002, STRING, TYPE, nullptr), ROW(3003, INT32, TYPE, nullptr),
   ROW(3004, INT32, TYPE, nullptr),  ROW(3005, STRING, TYPE, nullptr),
   ROW(3006, STRING, TYPE, nullptr), ROW(3007, STRING, TYPE, nullptr),
   ROW(3010, HANDLE, TYPE, nullptr), ROW(3011, BOOL, TYPE, nullptr),
   ROW(3012, STRING, TYPE, nullptr), ROW(3013, BOOL, TYPE, nullptr),
   ROW(3014, BOOL, TYPE, nullptr),   ROW(3015, INT32, TYPE, nullptr),
   ROW(3016, INT32, TYPE, nullptr),  ROW(3017, INT32, TYPE, nullptr),
   ROW(3018, INT32, TYPE, nullptr),  ROW(3019, INT32, TYPE, nullptr),
   ROW(3020, INT32, TYPE, nullptr),  ROW(3021, INT32, TYPE, nullptr),
   ROW(3022, INT32, TYPE, nullptr),  ROW(3023, INT32, TYPE, nullptr),
   ROW(3024, INT32, TYPE, nullptr),  ROW(3028, INT64, TYPE, nullptr),
   ROW(3029, INT64, TYPE, nullptr),  ROW(3030, INT32, TYPE, nullptr),
   ROW(3031, STRING, TYPE, nullptr), ROW(3032, STRING, TYPE, nullptr),
   ROW(3034, BOOL, TYPE, nullptr),   ROW(3035, STRING, TYPE, nullptr),
   ROW(3036, STRING, TYPE, nullptr), ROW(3037, STRING, TYPE, nullptr),
   ROW(3038, BLOB, TYPE, nullptr),   ROW(3039, BLOB, TYPE, nullptr),
   ROW(3040, INT64, TYPE, nullptr),  ROW(3041, INT32, TYPE, nullptr),
   ROW(3042, INT32, TYPE, nullptr),  ROW(3043, INT32, TYPE, nullptr),
   ROW(3044, BLOB, TYPE, nullptr),   ROW(3045, STRING, TYPE, nullptr),
   {0},
};

// Row 4205 stands before 4203; lookup does not depend on the order, as it scans until the id
// matches. The order does show in Morwick_SavePropertiesToList, which adds entries as it walks a
// handle's rows.
const MorwickPropertyRow morwickSnapshotProperties[] = {
   ROW(4200, STRING, TYPE, "displayName"), ROW(4201, STRING, TYPE, "description"),
   ROW(4202, INT32, TYPE, "snapshotUid"),  ROW(4205, INT32, TYPE, nullptr),
   ROW(4203, INT32, TYPE, nullptr),        ROW(4204, INT64, TYPE, nullptr),
   ROW(4206, BOOL, TYPE, nullptr),         {0},
};

// ErrorResponse is a number here (2702) but text in the script table (2803): the key is the same
// and the value type is not. A row carried over from one table to the other needs its type changed
// too.
const MorwickPropertyRow morwickBatchProperties[] = {
   ROW(2700, BOOL, FILE, "RunWithoutUI"),
   ROW(2701, INT32, FILE, "ActionSequence"),
   ROW(2702, INT32, FILE, "ErrorResponse"),
   {0},
};

// Every row is a string, so a variadic set on a property list must pass non-null text. A null
// string ends that call with OMNEL_E_INVALID_ARG, and the entries appended before it stay.
const MorwickPropertyRow morwickScriptProperties[] = {
   ROW(2800, STRING, FILE, "Language"),      ROW(2801, STRING, FILE, "Interpreter"),
   ROW(2802, STRING, FILE, "Code"),          ROW(2803, STRING, FILE, "ErrorResponse"),
   ROW(2804, STRING, FILE, "Description"),   {0},
};

// The row names a key yet is of TYPE kind, not FILE. The limit has rules, such as refusing a value
// below 0 and reading as 2 when absent, that a row has no field for.
const MorwickPropertyRow morwickClientMetadataProperties[] = {
   ROW(2600, INT32, TYPE, "MaxEvents"),
   {0},
};

// This table has no properties, but it still needs its end row: a walk stops there at once, and
// the array keeps a valid nonzero size.
const MorwickPropertyRow morwickScreenImageProperties[] = {
   {0},
};

// NONE rows give an id a value type, so that property lists can hold it, and name no storage
// place. Ids 130 and 131 are also in the VM table, which MorwickPropertyTable_FindAny reaches
// first. Both tables say STRING and must keep agreeing, because the first row found decides how a
// list reads and writes the value.
const MorwickPropertyRow morwickListOnlyProperties[] = {
   ROW(4006, BOOL, NONE, nullptr),   ROW(4000, STRING, NONE, nullptr),
   ROW(4007, STRING, NONE, nullptr), ROW(4001, STRING, NONE, nullptr),
   ROW(4002, STRING, NONE, nullptr), ROW(4009, STRING, NONE, nullptr),
   ROW(4008, STRING, NONE, nullptr), ROW(4003, INT32, NONE, nullptr),
   ROW(4004, INT32, NONE, nullptr),  ROW(4005, INT32, NONE, nullptr),
   ROW(130, STRING, NONE, nullptr),  ROW(131, STRING, NONE, nullptr),
   ROW(4010, STRING, NONE, nullptr), ROW(4011, STRING, NONE, nullptr),
   ROW(5000, STRING, NONE, nullptr), ROW(5001, INT32, NONE, nullptr),
   ROW(5002, INT32, NONE, nullptr),  ROW(5100, STRING, NONE, nullptr),
   ROW(5101, INT64, NONE, nullptr),  {0},
};

// Capacity (2502) is INT64 while its numeric neighbours are INT32, so a variadic caller that
// passes a plain int for it gives the wrong argument type. Id 2000 is shared with the floppy
// table, under another name.
const MorwickPropertyRow morwickHostDiskProperties[] = {
   ROW(2000, STRING, TYPE, "DiskPath"),      ROW(2504, STRING, TYPE, "DiskDevicePath"),
   ROW(2500, INT32, TYPE, "DiskType"),       ROW(2501, INT32, TYPE, "DiskAdapterType"),
   ROW(2503, INT32, TYPE, "DiskHWVersion"),  ROW(2502, INT64, TYPE, "Capacity"),
   ROW(2505, BOOL, TYPE, "AllocateOnDemand"), {0},
};

// Reuses id 2000 with the name FloppyPath. A search of this table alone gives this row, but
// MorwickPropertyTable_FindAny(2000) answers the disk row, DiskPath. That is enough for the
// variadic list calls, which take only the value type, STRING in both; code that needs the name
// must search the right table.
const MorwickPropertyRow morwickHostFloppyProperties[] = {
   ROW(2000, STRING, TYPE, "FloppyPath"),
   {0},
};

// Returns the first row with the id, so an id repeated within one table would hide its later row.
// A null table counts as empty, and id 0 is not found because the end row stops the scan before it
// is compared. The result points into the table and must not be freed.
const MorwickPropertyRow *
MorwickPropertyTable_Find(const MorwickPropertyRow *table, int32_t id)
{
   // Nothing but the end row bounds this loop, so a table without one would be read past its end.
   for (const MorwickPropertyRow *row = table; row != nullptr && row->id != 0; row++) {
      if (row->id == id) {
         return row;
      }
   }
   return nullptr;
}

// Serves callers that have an id but no handle type, such as the variadic list calls. They use the
// row's value type to pull arguments, so the caller must match it: 136 (cpu/min) is INT32 while
// 137 (cpu/max) is STRING. A null result means none of the tables below has the id.
const MorwickPropertyRow *
MorwickPropertyTable_FindAny(int32_t id)
{
   /* The lookup order of property-list handles; the device and backing
    * tables join it with the device code. */
   static const MorwickPropertyRow *const kOrder[] = {
      morwickTeamProperties,          morwickJobProperties,         morwickBatchProperties,
      morwickScriptProperties,        morwickVMProperties,          morwickLanSegmentProperties,
      morwickClientMetadataProperties, morwickScreenImageProperties, morwickHostDiskProperties,
      morwickHostFloppyProperties,    morwickSnapshotProperties,    morwickListOnlyProperties,
      morwickCommonProperties,
   };
   // The first match wins, so the order matters for ids held by more than one table. Id 4007
   // passes eleven tables before morwickListOnlyProperties answers; id 2000 stops at
   // morwickHostDiskProperties, the ninth. A table added ahead of others must not give one of
   // their ids a different value type.
   for (const MorwickPropertyRow *table : kOrder) {
      const MorwickPropertyRow *row = MorwickPropertyTable_Find(table, id);
      if (row != nullptr) {
         return row;
      }
   }
   return nullptr;
}
