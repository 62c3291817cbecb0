/*
 * vmdbSchema.h --
 *
 *    Declaring a database's schema.  Code declares its subtree node by node
 *    at start-up, before any value is written, keeping a declaration path
 *    (a VMDB_PATH_SIZE buffer ending in "/") under which the next nodes go.
 *    Declaring a node whose parent is not declared fails (-2); declaring the
 *    same node again with the same type, default, target and enumeration
 *    gives 1 and changes nothing; with other attributes it fails (-13).
 *
 *    A requested-state node is a template copy of the committed one
 *    (VmdbSchema_DeclareDefault): each copied node, while unset, reads its
 *    counterpart in the source.
 */
#pragma once

#include <stdint.h>

#include "vmdbPath.h"

typedef struct VmdbDb VmdbDb;

/* Any type argument at or above this is a NULL-ended list of enum texts. */
#define VMDB_SCHEMA_ENUM_MIN 65536u

VmdbResult VmdbSchema_ChangePath(char *declPath, const char *path);
VmdbResult VmdbSchema_Enter(char *declPath, const char *name);
VmdbResult VmdbSchema_Leave(char *declPath);
/* `typeOrEnum`: a type code 0..7, or (const char *const *) cast to uintptr_t. */
VmdbResult VmdbSchema_DeclareNode(VmdbDb *db, const char *declPath, const char *name,
                                  uint32_t protection, uint32_t versionMajor,
                                  uint32_t versionMinor, uintptr_t typeOrEnum,
                                  const char *defaultValue);
VmdbResult VmdbSchema_DeclareXref(VmdbDb *db, const char *declPath, const char *name,
                                  uint32_t protection, uint32_t versionMajor,
                                  uint32_t versionMinor, const char *target);
VmdbResult VmdbSchema_DeclareDefault(VmdbDb *db, const char *declPath, const char *name,
                                     const char *source);
VmdbResult VmdbSchema_DeclareLink(VmdbDb *db, const char *declPath, const char *name,
                                  const char *source);   // same
VmdbResult VmdbSchema_DeclareOption(VmdbDb *db, const char *declPath, const char *name,
                                    uint32_t protection);
VmdbResult VmdbSchema_SetProtection(VmdbDb *db, const char *declPath, const char *name,
                                    uint32_t protection);   // same
/* The protection word of the schema record a schema walk (VmdbDb_WalkRange
 * with `schema`) hands its callback. */
uint32_t VmdbSchema_WalkedProtection(const void *node);
/* Returns `result`; a negative one is logged with the declaring position. */
VmdbResult VmdbSchema_Check(const char *file, int line, VmdbResult result);
