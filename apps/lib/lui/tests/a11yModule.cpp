/*
 * a11yModule.cpp --
 *
 *    A loadable module shaped like an accessibility module: its init
 *    function leaves a mark in the environment for the test to find.
 */
#include <stdlib.h>

extern "C" __attribute__((visibility("default"))) void
gnome_accessibility_module_init(void)
{
   setenv("TAMRIC_TEST_A11Y_INIT", "1", 1);
}
