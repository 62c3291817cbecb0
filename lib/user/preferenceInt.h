/*
 * preferenceInt.h --
 *
 *    The preference store's poll step, for its tests to drive without
 *    waiting on the main loop.
 */
#pragma once

/* One poll run: save pending changes, then reload a changed user file. */
void PreferencePollOnce(void);
bool PreferenceIsDirty(void);
