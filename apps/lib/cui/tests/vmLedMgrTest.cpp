/*
 * Activity lights of a running machine, over what its process publishes
 * under "led/" (written through the machine stand-in's control channel).
 */

#include "cfgCommitFixture.h"

#include "cui/vmDevice.h"
#include "cui/vmLed.h"
#include "cui/vmLedMgr.h"

namespace {

/* Every light's life and what it was told, as "#id name: event". */
struct Journal {
   std::vector<std::string> lines;
   // Counts the lights made over the whole journal and is not reset, so a rebuilt light gets a new
   // id and can be told from the one it replaces.
   int made = 0;
   std::string Text() const
   {
      std::string out;
      for (const auto &l : lines) {
         out += l + "\n";
      }
      return out;
   }
};

class Led : public cui::VMLed
{
public:
   Led(cui::vmdevice::Device *device, Journal *journal)
      : VMLed(device),
        journal(journal),
        id(++journal->made)
   {
   }
   // The base part is still whole while this body runs, so the key can still be read for the last
   // line.
   ~Led() override { Note("gone"); }
   void SetState(int state) override { Note("state " + std::to_string(state)); }
   void SetText(const std::string &text) override { Note("text " + text); }

private:
   void Note(const std::string &what)
   {
      journal->lines.push_back("#" + std::to_string(id) + " " + GetKey() + ": " + what);
   }
   Journal *journal;
   int id;
};

// Hands out journalling lights. The journal belongs to the fixture and so outlives a manager local
// to a test, whose lights write to it as they go.
class LedMgr : public cui::VMLedMgr
{
public:
   LedMgr(cui::VM *vm, bool devicesOnly, Journal *journal)
      : VMLedMgr(vm, devicesOnly),
        journal(journal)
   {
   }
   ~LedMgr() override { Clear(); }
   cui::VMLed *CreateLed(cui::vmdevice::Device *device) override
   {
      // Null declines the light. The key to skip is empty unless a test sets it, which has to
      // happen before Watch() makes the lights.
      if (device->GetKey() == skip) {
         return nullptr;
      }
      return new Led(device, journal);
   }
   std::string skip;

private:
   Journal *journal;
};

class VMLedMgrTest : public committest::RunningSampleTest
{
protected:
   Journal journal;

   void SetUp() override
   {
      RunningSampleTest::SetUp();
      ASSERT_TRUE(PowerOn());
      // Entries #l1 and #l3 name configured devices and #l2 does not, so with the processor three
      // lights are due.
      for (const auto &n : std::vector<std::pair<std::string, std::string>>{
              {"led/cpu/#c1/id", "0"},
              {"led/cpu/#c1/mhz", "800"},
              {"led/dev/#l1/key", "ethernet1"},
              {"led/dev/#l1/state", "on"},
              {"led/dev/#l2/key", "ethernet9"},   // no device of the configuration
              {"led/dev/#l2/state", "on"},
              {"led/dev/#l3/key", "floppy1"},
              {"led/dev/#l3/state", "disconnected"},
           }) {
         ASSERT_TRUE(Write(n.first, n.second));
      }
   }
   /* The journal from line `from` on, once it holds `count` lines more
    * (the manager hears a change on a turn of its own). */
   std::vector<std::string> Since(size_t from, size_t count = 0)
   {
      // The result is not checked: after a time-out the caller's comparison shows which lines are
      // missing. The Drain() that follows lets surplus lines arrive, so they fail the comparison
      // too.
      RunUntil([&] { return journal.lines.size() >= from + count; });
      Drain();
      return std::vector<std::string>(journal.lines.begin() + from, journal.lines.end());
   }
};

TEST_F(VMLedMgrTest, OneLightPerPublishedEntryWithAConfiguredDevice)
{
   LedMgr mgr(vm.get(), false, &journal);
   mgr.Watch();
   // Watch() tells the lights their first values before it returns. A speed is padded to four
   // digits, 800 becoming "0800", and the states on, off and disconnected arrive as 0, 1 and 2.
   EXPECT_EQ((std::vector<std::string>{"#1 vcpu: text 0800", "#2 ethernet1: state 0",
                                       "#3 floppy1: state 2"}),
             journal.lines);
   ASSERT_EQ(3u, mgr.GetLeds().size());
   EXPECT_EQ("ethernet1", mgr.GetLeds()[1]->GetKey());

   size_t mark = journal.lines.size();
   ASSERT_TRUE(Write("led/dev/#l1/state", "off"));
   ASSERT_TRUE(Write("led/cpu/#c1/mhz", "2400"));
   EXPECT_EQ((std::vector<std::string>{"#2 ethernet1: state 1", "#1 vcpu: text 2400"}),
             Since(mark, 2));
}

TEST_F(VMLedMgrTest, AKeyChangeRebuildsEveryLightAndOldOnesHearNothingMore)
{
   LedMgr mgr(vm.get(), false, &journal);
   mgr.Watch();
   size_t mark = journal.lines.size();
   // Changing one key replaces all three lights: the old ones go first, then new ones are made in
   // the same order with ids 4 to 6. The entry keeps its state, so ethernet2 starts at 2.
   ASSERT_TRUE(Write("led/dev/#l3/key", "ethernet2"));
   EXPECT_EQ((std::vector<std::string>{"#1 vcpu: gone", "#2 ethernet1: gone", "#3 floppy1: gone",
                                       "#4 vcpu: text 0800", "#5 ethernet1: state 0",
                                       "#6 ethernet2: state 2"}),
             Since(mark, 6))
      << journal.Text();

   // Both values belong to entries that had lights before the rebuild; a light still connected
   // from then would add a line as #1 or #2.
   mark = journal.lines.size();
   ASSERT_TRUE(Write("led/dev/#l1/state", "disconnected"));
   ASSERT_TRUE(Write("led/cpu/#c1/mhz", "1000"));
   EXPECT_EQ((std::vector<std::string>{"#5 ethernet1: state 2", "#4 vcpu: text 1000"}),
             Since(mark, 2));
}

TEST_F(VMLedMgrTest, DevicesOnlyAndLightsTheViewDeclines)
{
   LedMgr mgr(vm.get(), true, &journal);
   mgr.skip = "floppy1";
   mgr.Watch();
   // The declined light is never constructed and takes no id, and the processor gets none in this
   // mode, so ethernet1 is #1.
   EXPECT_EQ((std::vector<std::string>{"#1 ethernet1: state 0"}), journal.lines);
   /* Processor ids are not followed. */
   size_t mark = journal.lines.size();
   ASSERT_TRUE(Write("led/cpu/#c1/id", "1"));
   ASSERT_TRUE(Write("led/dev/#l3/state", "on"));
   ASSERT_TRUE(Write("led/dev/#l1/state", "off"));   // heard after the two above
   EXPECT_EQ((std::vector<std::string>{"#1 ethernet1: state 1"}), Since(mark, 1))
      << journal.Text();
}

} // namespace
