/*
 * diskChainFixture.h --
 *
 *    A scratch directory of small disks written by hand (descriptor text
 *    and flat files of known bytes), opened as chains, with synchronous
 *    reads and writes through them.  The I/O manager's back end is the
 *    fault back end, so a test can fail any operation.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <sys/uio.h>
#include <vector>

#include "aiomgrFault.h"
#include "diskLibChain.h"
#include "file.h"
#include "fileBytes.h"
#include "logCapture.h"
#include "piecesVector.h"


/* Lets a test build a disk from text and known bytes, send requests through a chain's operation
   table, and check the single completion each one delivers. SetUp must run first: it makes the
   directory that Path prefixes and points both I/O manager options at the fault back end. Chains
   opened through Open are remembered in `open`, so TearDown can close those a test leaves behind.
   Transfer and LinkIO keep their completion and IOResult on the stack, so a request must have
   completed before the call returns. */
struct IOResult {
   int calls = 0;
   DiskLibError result = DISKLIBERR_SUCCESS;
};

/* Counts calls instead of setting a flag, so a request that completes twice shows up as 2. */
inline void
RecordIO(void *data, DiskLibError result)
{
   IOResult *r = static_cast<IOResult *>(data);
   r->calls++;
   r->result = result;
}

/* Bytes of `sectors` sectors, each filled with its own number plus `seed`. */
inline Bytes
Pattern(uint64_t sectors, uint8_t seed)
{
   Bytes b(sectors * 512);
   for (uint64_t s = 0; s < sectors; s++) {
      /* The cast wraps at 256: with seed 0x40, sector 200 is filled with 0x08. */
      std::fill(b.begin() + s * 512, b.begin() + (s + 1) * 512, (uint8_t)(seed + s));
   }
   return b;
}

inline std::string
TextOf(const Bytes &b)
{
   return std::string(b.begin(), b.end());
}

class DiskChainFixture : public ::testing::Test {
protected:
   void SetUp() override
   {
      /* mkdtemp replaces the X's in place, so the template has to be a writable array. */
      char tmpl[] = "/tmp/diskchain.XXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      dir = tmpl;
      ASSERT_TRUE(DiskLib_Init());
      ASSERT_TRUE(AIOFault_Register());
      /* Copied before the two names below are replaced, so TearDown puts back what DiskLib_Init
         left. */
      saved = *DiskLib_Options();
      DiskLib_Options()->bufferedAioMgr = AIOFAULT_NAME;
      DiskLib_Options()->unbufferedAioMgr = AIOFAULT_NAME;
   }
   void TearDown() override
   {
      /* Chains are closed while the library and the fault back end's options are still in place. */
      for (DiskChain *c : open) {
         DiskChain_Ops_Chain.close(c);
      }
      DiskLib_SetTimeStampSourceForTest(NULL);
      File_SetReplaceRenameForTest(NULL);
      *DiskLib_Options() = saved;
      DiskLib_Exit();
      std::string cmd = "rm -rf '" + dir + "'";
      (void)!system(cmd.c_str());
   }

   std::string Path(const std::string &name) const { return dir + "/" + name; }

   void WriteText(const std::string &name, const std::string &text)
   {
      ASSERT_TRUE(WriteFileBytes(Path(name), Bytes(text.begin(), text.end())));
   }

   /*
    * A descriptor named `name` with the extent lines given; a parent hint
    * makes it a child with that parentCID.
    */
   void Descriptor(const std::string &name, const std::string &extentLines, uint32_t cid,
                   uint32_t parentCID = 0xFFFFFFFFu, const std::string &hint = "",
                   const std::string &createType = "custom")
   {
      /* The fixed text takes 78 characters, which leaves 81 for createType before snprintf would
         cut the header short. */
      char head[160];
      snprintf(head, sizeof head,
               "# Disk DescriptorFile\nversion=1\nCID=%08x\nparentCID=%08x\ncreateType=\"%s\"\n",
               cid, parentCID, createType.c_str());
      std::string text = head;
      if (!hint.empty()) {
         text += "parentFileNameHint=\"" + hint + "\"\n";
      }
      text += "# Extent description\n" + extentLines + "\n# The Disk Data Base \n#DDB\n\n" +
              "ddb.adapterType = \"ide\"\n";
      WriteText(name, text);
   }

   DiskLibError Open(const std::string &name, uint32_t flags, DiskChain **chain,
                     KeySafeUserRing *ring = NULL)
   {
      *chain = NULL;
      DiskLibError err = DiskChain_Ops_Chain.open(Path(name).c_str(), flags, 16, ring, chain);
      /* A refused open leaves NULL here and adds nothing for TearDown to close. */
      if (*chain != NULL) {
         open.push_back(*chain);
      }
      return err;
   }

   /* A failed open is recorded but does not stop the test, so callers check the result for NULL
      before using it. */
   DiskChain *OpenOK(const std::string &name, uint32_t flags = DISKLIB_OPEN_CHAIN)
   {
      DiskChain *chain = NULL;
      EXPECT_EQ(DISKLIBERR_SUCCESS, Open(name, flags, &chain));
      return chain;
   }

   DiskLibError Close(DiskChain *chain)
   {
      /* Taken off the list first so TearDown does not close it again; the chain must still be on
         the list, as erasing end() is undefined. */
      open.erase(std::find(open.begin(), open.end(), chain));
      return DiskChain_Ops_Chain.close(chain);
   }

   /* One request of `pieces` entries through the chain, completed before it returns. */
   IOResult Transfer(DiskChain *chain, bool read, uint64_t sector, std::vector<Bytes> &pieces)
   {
      std::vector<struct iovec> entries;
      IOVector iov = PiecesVector(read, sector, pieces, entries);
      uint64_t bytes = iov.numBytes;
      IOResult r;
      DiskLibCompletion completion;
      DiskLibCompletion_Init(&completion, bytes, RecordIO, &r);
      /* DISKLIBERR_ASYNC comes back even for a request that fails; the outcome is found in `r`. */
      EXPECT_EQ(DISKLIBERR_ASYNC, DiskChain_Ops_Chain.asyncIO(chain, &iov, &completion));
      EXPECT_EQ(1, r.calls);
      return r;
   }

   IOResult Read(DiskChain *chain, uint64_t sector, uint64_t sectors, Bytes *out)
   {
      /* The 0xEE filler exposes bytes that a read reports as done but never stores, even where
         zeros are expected. */
      std::vector<Bytes> pieces{Bytes(sectors * 512, 0xEE)};
      IOResult r = Transfer(chain, true, sector, pieces);
      *out = pieces[0];
      return r;
   }

   IOResult Write(DiskChain *chain, uint64_t sector, const Bytes &data)
   {
      std::vector<Bytes> pieces{data};
      return Transfer(chain, false, sector, pieces);
   }

   /* Straight to a link, for requests the chain's own check would stop. */
   IOResult LinkIO(DiskChain *chain, bool read, uint64_t start, uint64_t sectors,
                   bool updateCID = true)
   {
      /* One sector of memory whatever `sectors` says, so longer requests suit only cases the link
         must refuse before it touches the entries. */
      static uint8_t buffer[512];
      struct iovec entry = {buffer, sizeof buffer};
      IOVector iov = {};
      iov.read = read;
      iov.startSector = start;
      iov.numSectors = sectors;
      iov.numBytes = sectors * 512;
      iov.numEntries = 1;
      iov.entries = &entry;
      IOResult r;
      DiskLibCompletion completion;
      DiskLibCompletion_Init(&completion, iov.numBytes, RecordIO, &r);
      DiskLink *top = chain->firstLink->link;
      EXPECT_EQ(DISKLIBERR_ASYNC,
                DiskLink_Ops(top)->asyncIO(top, chain, &iov, &completion, NULL, updateCID));
      return r;
   }

   std::string dir;
   std::vector<DiskChain *> open;
   DiskLibOptions saved;
   LogCapture capture;
};
