/*
 * dynLink.h --
 *
 *    Windows functions resolved at run time from their libraries, for the
 *    ones a program may run without (older systems, optional components).
 *    Any thread may ask; a library is loaded once, and one that cannot be
 *    loaded is not tried again.
 */
#pragma once

/* The row numbers of the table: one function each. */
typedef enum DynLinkRow {
   DYNLINK_SETUPDI_GET_CLASS_DEVS = 0,
   DYNLINK_GET_VOLUME_PATH_NAME = 9,
   DYNLINK_UPDATE_DRIVER_FOR_PNP_DEVICES = 12,
   DYNLINK_MSI_CLOSE_HANDLE = 17,
   DYNLINK_CHECK_TOKEN_MEMBERSHIP = 36,
   DYNLINK_SH_DELETE_KEY = 42,
   DYNLINK_ROW_COUNT = 43,
} DynLinkRow;

/* The function of `row`, or NULL with the last error ERROR_PROC_NOT_FOUND. */
void *DynLink_GetProc(int row);

/* Replaces the library loader (NULL: LoadLibraryA again). */
void DynLink_SetLoaderForTest(void *(*loader)(const char *name));
