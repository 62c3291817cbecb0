/*
 * filePathWin32.h --
 *
 *    The path grammar of Windows hosts.  Forms, recognised from the start:
 *    relative ("a\b"), drive-relative ("C:a"), rooted ("\a", counted as
 *    relative), drive-absolute ("C:\a") and UNC ("\\server\share\a").
 *    Only "\" separates; the drive is any one character before ":" and is
 *    upper-cased (ASCII) in results; server and share keep their case.
 *    "\\?\" long paths and a server without a share are malformed.
 */
#pragma once

#include "cui/filePath.h"

namespace cui {

class FilePathWin32 : public FilePath
{
public:
   enum Form {
      FORM_INVALID = 0,
      FORM_RELATIVE = 1,
      FORM_DRIVE_RELATIVE = 2,
      FORM_ROOTED = 3,
      FORM_DRIVE_ABSOLUTE = 4,
      FORM_UNC = 5,
   };

   struct ParseInfo {
      Form form = FORM_INVALID;
      size_t shareStart = 0;       // UNC: just after the server's separator
      size_t shareNameStart = 0;   // UNC: first character of the share
      size_t restStart = 0;        // first character after the root
   };

   FilePathWin32();
   ~FilePathWin32() override;

   Type GetType(const std::string &path) const override;
   bool IsRoot(const std::string &path) const override;
   std::string Append(const std::string &path, const std::string &name) const override;
   std::string Normalize(const std::string &path) const override;
   std::string GetParent(const std::string &path) const override;
   std::string MakeAbsolute(const std::string &base, const std::string &relative) const override;
   std::string GetRoot(const std::string &path) const override;
   std::string GetBaseName(const std::string &path) const override;

   ParseInfo Parse(const std::string &path) const;

private:
   std::string Build(const std::string &path, const ParseInfo &info, const std::string &rest,
                     const std::string &extra) const;
   static Type TypeOf(Form form);
};

} // namespace cui
