/*
 * noInitModule.cpp --
 *
 *    A loadable module without the accessibility init function.
 */
extern "C" __attribute__((visibility("default"))) int
tamric_test_not_an_accessibility_module(void)
{
   return 1;
}
