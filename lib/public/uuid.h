/*
 * uuid.h --
 *
 *    16-byte identifiers of machines, hosts and locations, and their two
 *    text forms:
 *      space form  "00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff"
 *                  (47 characters; the form that is stored and exchanged)
 *      dashed form "00112233-4455-6677-8899-aabbccddeeff" (36 characters)
 *
 *    The host identifier is the space form of the firmware's system UUID
 *    (smbios.h) or, when the preference "uuid.getHostUuid" is false or the
 *    firmware gives none, the host id as 8 hex digits.  It is worked out
 *    once per process, on the first request (which should come from one
 *    thread: the host services' start).
 *
 *    Created identifiers are the first 16 bytes of a SHA-1 digest with a
 *    type in their first bytes: location 'V' 'M' (digest of the host
 *    identifier and a path), random 'R' and tagged 'P' + tag (digest of the
 *    host identifier, the time of day and 16 random bytes).
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define UUID_SIZE 16
#define UUID_STRING_SIZE 48          // space form and its NUL
#define UUID_DASHED_STRING_SIZE 37   // dashed form and its NUL

typedef enum UUIDType {
   UUID_TYPE_LOCATION = 1,
   UUID_TYPE_RANDOM = 2,
   UUID_TYPE_TAGGED = 3,
} UUIDType;

/* Sixteen hex numbers (each at most 0xFF) in the space form's layout;
 * anything after them is ignored. */
bool UUID_ParseString(uint8_t uuid[UUID_SIZE], const char *text);
/* The space form (allocated). */
char *UUID_FormatString(const uint8_t uuid[UUID_SIZE]);
/* The dashed form of a space-form text into `buf` (cut to its size), or
 * NULL when the text does not parse. */
char *UUID_ToDashedString(const char *text, char *buf, size_t size);
/* A copy of the host identifier (allocated). */
char *UUID_GetHostUUID(void);
/* New identifiers in the space form (allocated); NULL only when the
 * system's random source fails. */
char *UUID_CreateRandom(void);
char *UUID_CreateTagged(uint8_t tag);
/* The identifier bound to `path` on this host (allocated); with
 * `canonicalize` the path's canonical form is used where it can be had. */
char *UUID_CreateLocation(const char *path, bool canonicalize);
bool UUID_IsType(const uint8_t uuid[UUID_SIZE], UUIDType type);
bool UUID_IsTagged(const uint8_t uuid[UUID_SIZE], uint8_t tag);
