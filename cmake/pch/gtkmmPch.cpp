/*
 * gtkmmPch.cpp --
 *
 *    Nothing of its own: the translation unit through which the build makes
 *    the precompiled <gtkmm.h> that the toolkit libraries share.
 */
