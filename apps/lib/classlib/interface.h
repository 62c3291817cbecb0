/*
 * interface.h --
 *
 *    zel::Interface: the virtual root of every interface class of the class
 *    library.  An implementation that serves several interfaces holds one
 *    Interface part (it is always a virtual base) and so one ToString.
 *
 *    Objects are made by factory functions, owned by whoever called the
 *    factory, and freed through the virtual destructor (zel::Release).
 */
#pragma once

namespace zel {

class String;

class Interface
{
public:
   virtual ~Interface() = default;

   /* Writes the identity text: class name, "@", the "%8p" address. */
   virtual void ToString(String &out) const = 0;
};

/* Deletes a library object through its virtual destructor; null is fine. */
template <typename T>
inline void
Release(T *object)
{
   if (object != nullptr) {
      delete object;
   }
}

} // namespace zel
