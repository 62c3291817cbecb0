/*
 * floppyTestUtil.h --
 *
 *    A temporary directory with floppy images in it, a controller whose
 *    drive 0 is connected to one of them, and the runtime hooks recorded:
 *    log lines, appended and posted messages, and questions, which get a
 *    chosen answer.  Every medium is opened through the "Fault" I/O back
 *    end, so a test can fail or hold any request.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <string>
#include <vector>

#include "aiomgrFault.h"
#include "floppyImage.h"
#include "floppyLibInt.h"

namespace floppytest {

/* What the runtime hooks received since the last reset. */
struct Recorded {
   std::string log;
   std::string messages;   /* appended and posted, each with its id marker stripped */
   std::vector<std::string> questions;
   int answer = 0;         /* the button index every question gets */
};
Recorded &Hooks();

/* A file of `bytes` bytes; sector s is filled with the byte (s * 7 + 1) & 0xFF. */
void WritePatterned(const std::string &path, uint64_t bytes);
uint8_t PatternByte(uint64_t sector);
/* A file of `bytes` zero bytes (sparse). */
void WriteZeros(const std::string &path, uint64_t bytes);
/* A FAT image made by mkfs.fat; false when that fails. */
bool MakeFat(const std::string &path, unsigned kib);
bool MkfsAvailable();
/* Little-endian 16-bit field at `offset`. */
void Patch16(const std::string &path, uint64_t offset, uint16_t value);
std::vector<uint8_t> ReadAll(const std::string &path);

class FloppyTest : public ::testing::Test {
protected:
   void SetUp() override;
   void TearDown() override;

   std::string Path(const char *name) const { return dir + "/" + name; }
   /* Connects drive 0 to `path` as the remote-device service would; the status word afterwards. */
   uint32_t Connect(const std::string &path);
   FloppyDrive *Drive() { return &controller->drives[0]; }
   /* A data command on drive 0 (MFM; bit 7 of `opcode` is multi-track). */
   void Command(uint8_t opcode, uint8_t cylinder, uint8_t head, uint8_t sector, uint8_t eot,
                uint32_t mode, uint32_t length);

   std::string dir;
   FloppyController *controller = nullptr;
};

} // namespace floppytest
