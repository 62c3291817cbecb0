/*
 * cdromData.cpp --
 *
 *    The answers that need no medium, byte for byte, and the small helpers
 *    for packet fields and sense data.
 */

#include <string.h>

#include "cdromInt.h"

// Reads and writes the big-endian fields of CD packets, converts between block addresses and
// minute, second, frame, and builds the fixed answers to inquiry, configuration, disc information
// and mode sense. Each builder fills a buffer that the caller must have made large enough and
// returns the number of bytes. CDROMCopyAnswer takes such an answer and count and cuts them to the
// allocation length. Nothing is kept between calls; results and sense data go into the CDROMResult
// passed in.
uint16_t
CDROMGet16(const uint8_t *p)
{
   return (uint16_t)(p[0] << 8 | p[1]);
}

uint32_t
CDROMGet24(const uint8_t *p)
{
   return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
}

uint32_t
CDROMGet32(const uint8_t *p)
{
   // The casts come before the shifts because a byte of 0x80 or more, shifted by 24 as an int,
   // would run into the sign bit.
   return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void
CDROMPut16(uint8_t *p, uint16_t v)
{
   p[0] = (uint8_t)(v >> 8);
   p[1] = (uint8_t)v;
}

void
CDROMPut32(uint8_t *p, uint32_t v)
{
   p[0] = (uint8_t)(v >> 24);
   p[1] = (uint8_t)(v >> 16);
   p[2] = (uint8_t)(v >> 8);
   p[3] = (uint8_t)v;
}

void
CDROMPutMSF(uint32_t lba, uint8_t *minute, uint8_t *second, uint8_t *frame)
{
   // A minute has 60 * 75 = 4500 frames. For x = 4650 the result is minute 1, second 2, frame 0.
   // The mask keeps the sum within 24 bits.
   uint32_t x = (lba + CDROM_PREGAP_FRAMES) & 0xFFFFFF;
   *minute = (uint8_t)(x / 4500);
   *second = (uint8_t)(x % 4500 / 75);
   *frame = (uint8_t)(x % 75);
}

// In the MSF form the end is exclusive, so 0:02:00 to 0:03:00 is 75 frames. The values are signed:
// the start is negative inside the pregap, and the length is negative when the end lies before the
// start, so callers have to check both.
void
CDROMReadCDRange(const uint8_t *cdb, bool msf, int64_t *start, int64_t *length)
{
   if (msf) {
      *start = ((int64_t)cdb[3] * 60 + cdb[4]) * 75 + cdb[5] - CDROM_PREGAP_FRAMES;
      int64_t end = ((int64_t)cdb[6] * 60 + cdb[7]) * 75 + cdb[8] - CDROM_PREGAP_FRAMES;
      *length = end - *start;
   } else {
      *start = CDROMGet32(cdb + 2);
      *length = CDROMGet24(cdb + 6);
   }
}

int
CDROMTOCFormat(const uint8_t *cdb)
{
   // The low three bits of byte 2 win; only when they are 0 do the top two bits of byte 9 count. A
   // byte 9 of 0x80 then gives format 2.
   int format = cdb[2] & 7;
   return format != 0 ? format : cdb[9] >> 6;
}

void
CDROMCopyAnswer(CDROMResult *result, uint8_t *data, const uint8_t *answer, uint32_t count,
                uint32_t allocationLength)
{
   uint32_t n = count < allocationLength ? count : allocationLength;
   // With nothing to copy, `data` is not touched and may be null.
   if (n != 0) {
      memcpy(data, answer, n);
   }
   // The count field has 16 bits, so answers must stay below 64 KiB.
   result->transferCount = (uint16_t)n;
}

void
CDROMSetSense(CDROMResult *result, uint8_t key, uint8_t asc)
{
   result->senseKey = key;
   result->asc = asc;
   result->ascq = 0;
}

void
CDROMClearSense(CDROMResult *result)
{
   CDROMSetSense(result, CDROM_SENSE_NONE, 0);
}

size_t
CDROMInquiryData(uint8_t *out)
{
   memset(out, 0, CDROM_INQUIRY_SIZE);
   out[0] = 0x05;   // CD/DVD device
   out[1] = 0x80;   // removable
   out[3] = 0x21;
   // This length counts the bytes after itself, and it sits at offset 4, hence 5 less than the
   // whole.
   out[4] = CDROM_INQUIRY_SIZE - 5;
   // The three text fields have fixed widths and no terminator, so each string must fill its field
   // exactly.
   memcpy(out + 8, "NECTamri", 8);
   memcpy(out + 16, "Tamric IDE CDR00", 16);
   memcpy(out + 32, "1.00", 4);
   return CDROM_INQUIRY_SIZE;
}

size_t
CDROMConfigurationData(bool haveDrive, uint8_t *out)
{
   // The length 0x24 in the header is 36: the 40 bytes listed less the 4 of the length field.
   static const uint8_t kConfig[CDROM_GET_CONFIGURATION_SIZE] = {
      0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00,   // header; profile at 6-7
      0x00, 0x00, 0x03, 0x04, 0x00, 0x10, 0x00, 0x00,   // profile list; current at 14
      0x00, 0x01, 0x03, 0x04, 0x00, 0x00, 0x00, 0x02,   // core, ATAPI
      0x00, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00,   // morphing
      0x00, 0x03, 0x03, 0x04, 0x29, 0x00, 0x00, 0x00,   // removable medium
   };
   // The drive's state is patched into the copy, so the shared table keeps its values for a call
   // without a drive.
   memcpy(out, kConfig, sizeof kConfig);
   if (haveDrive) {
      out[7] = 0x10;    // current profile DVD-ROM
      out[14] = 0x01;   // and that profile is current
   }
   return sizeof kConfig;
}

size_t
CDROMDiscInfoData(uint8_t *out)
{
   memset(out, 0, CDROM_DISC_INFO_SIZE);
   // The length field leaves out its own two bytes.
   CDROMPut16(out, CDROM_DISC_INFO_SIZE - 2);
   out[2] = 0x0E;   // last session complete, disc complete
   out[3] = 1;      // first track
   out[4] = 1;      // sessions
   out[5] = 1;      // first track in last session
   out[6] = 1;      // last track in last session
   CDROMPut32(out + 16, 0x00FFFFFF);   // last session lead-in start
   CDROMPut32(out + 20, 0x00FFFFFF);   // last possible lead-out start
   return CDROM_DISC_INFO_SIZE;
}

size_t
CDROMModeSenseData(uint8_t pageCode, uint8_t pageControl, uint8_t mediumType, bool locked,
                   uint8_t *out)
{
   static const uint8_t kErrorRecovery[] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
   static const uint8_t kAudioControl[] = {0x04, 0x00, 0x00, 0x00, 0x00, 0x4B, 0x01,
                                           0xFF, 0x02, 0xFF, 0x04, 0x00, 0x08, 0x00};
   static const uint8_t kCapabilities[] = {0x00, 0x00, 0x71, 0x43, 0x29, 0x00,
                                           0x00, 0xB0, 0x00, 0x02, 0x00, 0x20,
                                           0x00, 0xB0, 0x00, 0x00, 0x00, 0x00};
   const uint8_t *params;
   size_t count;
   switch (pageCode) {
   case 0x01:
      params = kErrorRecovery;
      count = sizeof kErrorRecovery;
      break;
   case 0x0E:
      params = kAudioControl;
      count = sizeof kAudioControl;
      break;
   case 0x2A:
      params = kCapabilities;
      count = sizeof kCapabilities;
      break;
   default:
      // An unknown page gives 0 and leaves `out` unchanged.
      return 0;
   }

   // Eight bytes of mode header, two of page header, then the parameters. Page 0x01 has 6 of them,
   // so the total is 16 and the length field says 14.
   size_t total = 8 + 2 + count;
   memset(out, 0, total);
   CDROMPut16(out, (uint16_t)(total - 2));
   out[2] = mediumType;
   out[8] = pageCode;
   out[9] = (uint8_t)count;
   if (pageControl != 1) {   // changeable values: every parameter 0
      memcpy(out + 10, params, count);
      if (pageCode == 0x2A && locked) {
         // Byte 14 is parameter 4 of the page, 0x29 in the table; 0x2B adds bit 1. It is set
         // inside this branch so that the answer for changeable values stays all zero.
         out[14] = 0x2B;   // lock state bit
      }
   }
   return total;
}
