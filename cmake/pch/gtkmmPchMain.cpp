/*
 * gtkmmPchMain.cpp --
 *
 *    Nothing of its own: the program through which the build makes the
 *    precompiled <gtkmm.h> that the toolkit's test programs share.  It is
 *    never run.
 */
int
main()
{
   return 0;
}
