/*
 * Reference counting: adopting a new object's first reference, sharing,
 * copies, self-assignment, null assignment, and trackable objects whose
 * slots die with them.
 */

#include <gtest/gtest.h>

#include <sigc++/sigc++.h>

#include "vmdbxx/object.h"
#include "vmdbxx/ref.h"

namespace {

/* Counts its deaths so that double deletes and leaks both show. */
struct Probe : vmdb::Object {
   explicit Probe(int *deaths) : mDeaths(deaths) {}
   ~Probe() override { ++*mDeaths; }

   /* Hands out a reference to itself, as the request layer's handles do. */
   vmdb::Ref<Probe> Share()
   {
      IncRef();
      return vmdb::Ref<Probe>(this);
   }

   void Hit() { mHits++; }

   int *mDeaths;
   int mHits = 0;
};

TEST(VmdbRef, AdoptCopyAndDestroy)
{
   int deaths = 0;
   {
      vmdb::Ref<Probe> a(new Probe(&deaths));
      EXPECT_EQ(1, a->GetRefCount());   // adopted, not incremented
      {
         vmdb::Ref<Probe> b(a);
         EXPECT_EQ(2, a->GetRefCount());
         vmdb::Ref<Probe> c;
         c = b;
         EXPECT_EQ(3, a->GetRefCount());
      }
      EXPECT_EQ(1, a->GetRefCount());
      EXPECT_EQ(0, deaths);
   }
   EXPECT_EQ(1, deaths);
}

TEST(VmdbRef, SelfAndNullAssignment)
{
   int deaths = 0;
   vmdb::Ref<Probe> a(new Probe(&deaths));
   vmdb::Ref<Probe> &alias = a;
   a = alias;
   EXPECT_TRUE(a);
   EXPECT_EQ(1, a->GetRefCount());
   EXPECT_EQ(0, deaths);

   vmdb::Ref<Probe> none;
   EXPECT_FALSE(none);
   a = none;
   EXPECT_FALSE(a);
   EXPECT_EQ(1, deaths);
   a = nullptr;   // dropping a null reference is harmless
   EXPECT_EQ(1, deaths);
}

TEST(VmdbRef, AssigningOverTheLastReferenceOfAnotherObject)
{
   int deathsA = 0, deathsB = 0;
   vmdb::Ref<Probe> a(new Probe(&deathsA));
   vmdb::Ref<Probe> b(new Probe(&deathsB));
   a = b;
   EXPECT_EQ(1, deathsA);
   EXPECT_EQ(0, deathsB);
   EXPECT_EQ(2, b->GetRefCount());
}

TEST(VmdbRef, SharedSelfReferenceOutlivesTheCreatorsReference)
{
   int deaths = 0;
   Probe *raw = new Probe(&deaths);
   vmdb::Ref<Probe> handedOut = raw->Share();
   EXPECT_EQ(2, raw->GetRefCount());
   raw->DecRef();   // the creator lets go of its first reference
   EXPECT_EQ(0, deaths);
   EXPECT_EQ(1, handedOut->GetRefCount());
   handedOut = vmdb::Ref<Probe>();
   EXPECT_EQ(1, deaths);
}

TEST(VmdbRef, ObjectDeathDisconnectsItsSlots)
{
   int deaths = 0;
   sigc::signal<void> changed;
   vmdb::Ref<Probe> p(new Probe(&deaths));
   Probe *raw = p.Get();
   changed.connect(sigc::mem_fun(*raw, &Probe::Hit));
   changed.emit();
   EXPECT_EQ(1, raw->mHits);
   p = nullptr;
   EXPECT_EQ(1, deaths);
   EXPECT_TRUE(changed.empty());
   changed.emit();   // would call into freed memory under AddressSanitizer
}

} // namespace
