/*
 * msgCatalogInt.h --
 *
 *    What the message layer asks of the catalog when it localizes a text.
 */
#pragma once

/* Whether a catalog is loaded. */
bool MsgCatalogIsLoaded(void);
/*
 * The catalog's text for identifier `id`, or NULL when there is none or its
 * format conversions differ from those of `english` (the code's own text,
 * which is what the caller's arguments were written for).  Owned by the
 * catalog.
 */
const char *MsgCatalogLookup(const char *id, const char *english);
const char *MsgCatalogLocale(void);
/* Drops the catalog and the locale name. */
void MsgCatalogExit(void);
