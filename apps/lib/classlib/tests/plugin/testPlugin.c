/* A small library the dynamic-library tests load by its base name. */
int zelTestPluginValue = 42;

int
zelTestPluginTwice(int value)
{
   return 2 * value;
}
