/*
 * The handles' settings file opened from arbitrary text, edited with a
 * value made of the input's bytes, saved and opened again: refusals are
 * error codes only, and what was read or set before the save reads back
 * the same after it.
 */

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "morwick/morwickFile.h"

static std::string
ScratchPath()
{
   static std::string path;
   if (path.empty()) {
      char pattern[] = "/tmp/morwickFuzzXXXXXX";
      if (mkdtemp(pattern) == nullptr) {
         abort();
      }
      path = std::string(pattern) + "/f.ruk.xml";
   }
   return path;
}

static std::string
Get(MorwickFile *file, MorwickGroup *group, const char *name, OmnelError *error)
{
   char *text = nullptr;
   *error = MorwickFile_GetString(file, group, name, 0, &text);
   std::string out = text != nullptr ? text : "";
   free(text);
   return out;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 1 || size > (1 << 16)) {
      return 0;
   }
   MorwickFile *file = nullptr;
   if (MorwickFile_OpenFromText(nullptr, reinterpret_cast<const char *>(data), (int32_t)size,
                                &file, nullptr) != OMNEL_OK) {
      return 0;
   }
   MorwickGroup *type = nullptr;
   OmnelError typeError = MorwickFile_GetGroup(file, nullptr, "VM", 0, &type);
   OmnelError firstError;
   std::string firstValue = Get(file, type != nullptr ? type : nullptr, "name", &firstError);

   /* The input's bytes, without NUL, as a value of a new group. */
   std::string value;
   for (size_t i = 0; i < size && value.size() < 300; i++) {
      if (data[i] != 0) {
         value += (char)data[i];
      }
   }
   MorwickGroup *group = nullptr;
   if (MorwickFile_AddGroup(file, nullptr, "fz", -1, &group) != OMNEL_OK ||
       MorwickFile_SetString(file, group, "v", -1, value.c_str()) != OMNEL_OK) {
      abort();
   }
   MorwickFile_RemoveAt(file, nullptr, "fz", 1);

   std::string path = ScratchPath();
   unlink(path.c_str());
   if (MorwickFile_SetPath(file, path.c_str()) != OMNEL_OK || MorwickFile_Save(file) != OMNEL_OK) {
      abort();
   }
   MorwickFile_Release(file);

   MorwickFile *again = nullptr;
   if (MorwickFile_Open(path.c_str(), &again, nullptr) != OMNEL_OK) {
      abort();
   }
   OmnelError error;
   MorwickGroup *againGroup = nullptr;
   if (MorwickFile_GetGroup(again, nullptr, "fz", 0, &againGroup) != OMNEL_OK ||
       Get(again, againGroup, "v", &error) != value || error != OMNEL_OK) {
      abort();
   }
   MorwickGroup *againType = nullptr;
   if (MorwickFile_GetGroup(again, nullptr, "VM", 0, &againType) != typeError) {
      abort();
   }
   std::string secondValue = Get(again, againType, "name", &error);
   if (error != firstError || secondValue != firstValue) {
      abort();
   }
   MorwickFile_DeleteFile(again);
   MorwickFile_Release(again);
   return 0;
}
