/*
 * standinUsers.h --
 *
 *    The user file of the stand-in host: the authentication stand-in and the
 *    host daemon stand-in check logins against it.  One line per user:
 *
 *       name:pbkdf2-sha256:iterations:salt:hash
 *
 *    with the salt (16 bytes) and the hash (32 bytes) in lower-case
 *    hexadecimal.  Passwords are never stored; a check derives the hash
 *    again and compares it in constant time.  A name holds no ':' and no
 *    line break.  The file is read whole, at most 1 MiB; a line that does
 *    not parse is skipped, so one bad line locks out only its own user.
 */
#pragma once

#include <string>

namespace standinusers {

/* Adds or replaces `name` in the file at `path` (created with mode 0600),
 * written through a temporary file and a rename.  False with `error` set
 * when the name is unusable or the file cannot be written. */
bool AddUser(const std::string &path, const std::string &name, const std::string &password,
             std::string *error);

/* True only when the file has `name` and `password` is its password. */
bool CheckPassword(const std::string &path, const std::string &name,
                   const std::string &password);

/* True when the file names the user. */
bool HasUser(const std::string &path, const std::string &name);

} // namespace standinusers
