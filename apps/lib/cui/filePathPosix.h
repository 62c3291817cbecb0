/*
 * filePathPosix.h --
 *
 *    The path grammar of Linux hosts: "/" separates and a leading "/" makes
 *    a path absolute; a backslash is an ordinary character.
 */
#pragma once

#include "cui/filePath.h"

namespace cui {

class FilePathPosix : public FilePath
{
public:
   struct ParseInfo {
      Type form = TYPE_INVALID;
      size_t restStart = 0;
   };

   FilePathPosix();
   ~FilePathPosix() override;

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
   std::string Build(const ParseInfo &info, const std::string &rest,
                     const std::string &extra) const;
};

} // namespace cui
