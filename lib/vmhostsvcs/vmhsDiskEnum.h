/*
 * vmhsDiskEnum.h --
 *
 *    Every host file of a machine, found from its configuration file
 *    alone: the configuration, each disk with all the files of its chain
 *    (parents first), and the files kept beside the configuration.  The
 *    walk reads the configuration into a dictionary of its own and
 *    changes nothing.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct Dictionary Dictionary;
typedef struct KeyLocatorState KeyLocatorState;
typedef struct KeySafeUserRing KeySafeUserRing;

/* (data, file, is a parent of another disk of the machine, files of that disk, index). */
typedef void (*VMHSHostFileFunc)(void *data, const char *path, bool isParent, uint32_t count,
                                 uint32_t index);

/* True unless the walk of a disk failed; missing input only warns. */
bool VMHSEnumHostFilesForVm(const char *configPath, KeyLocatorState *keyContext,
                            KeySafeUserRing *keyRing, VMHSHostFileFunc callback, void *data);

typedef bool (*VMHSDiskDeviceStep)(const char *position, void *data);
/* The 68 disk positions, IDE then SCSI; the first false step ends the walk with false. */
bool VMHSForEachDiskDevice(Dictionary *dict, VMHSDiskDeviceStep step, void *data);
bool VMHSIsDiskDevice(Dictionary *dict, const char *position);
/* One disk's descriptor and files, its parents first. */
bool VMHSEnumHostFilesForRkdkFile(const char *descriptor, bool isParent,
                                  VMHSHostFileFunc callback, void *data);
