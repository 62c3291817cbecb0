/*
 * winDll.h --
 *
 *    Loading a DLL of the Windows build in its tests, and reading its
 *    export table.  The build passes the DLL's path as the Linux path it
 *    has; Wine maps the whole Linux tree under drive Z:.
 */
#pragma once

#include <windows.h>

#include <string>
#include <vector>

inline std::string
WinDll_PathFromBuild(const char *linuxPath)
{
   std::string path = std::string("Z:") + linuxPath;
   for (char &c : path) {
      if (c == '/') {
         c = '\\';
      }
   }
   return path;
}

/* The names the module exports (none for an ordinal-only DLL). */
inline std::vector<std::string>
WinDll_ExportedNames(HMODULE module)
{
   const BYTE *base = (const BYTE *)module;
   const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base;
   const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(base + dos->e_lfanew);
   const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
   std::vector<std::string> names;
   if (dir.VirtualAddress == 0) {
      return names;
   }
   const IMAGE_EXPORT_DIRECTORY *exports = (const IMAGE_EXPORT_DIRECTORY *)(base + dir.VirtualAddress);
   const DWORD *nameRvas = (const DWORD *)(base + exports->AddressOfNames);
   for (DWORD i = 0; i < exports->NumberOfNames; i++) {
      names.push_back((const char *)(base + nameRvas[i]));
   }
   return names;
}
