/*
 * cmdRecorder.h --
 *
 *    Records, in order, every command element and every request that is
 *    committed into the console's database: for a command its area (the
 *    path before "cmd/"), its operation and the inputs written under the
 *    operation's "in/"; for a request its state (the path before "new"),
 *    and the values its element holds that differ from the committed
 *    state when it was posted (the element starts as a copy of them).
 *    It watches the database itself, so it sees mounted remote hosts and
 *    the console's own host services alike.  Tests compare the exact
 *    records, then the real outcome.
 */
#pragma once

#include <stdlib.h>

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <sigc++/functors/mem_fun.h>
#include <sigc++/trackable.h>

#include "vmdb.h"
#include "vmdbxx/context.h"

namespace cuitest {

struct Recorded {
   std::string kind;   // "cmd" or "req"
   std::string area;
   std::string op;     // commands only
   std::vector<std::pair<std::string, std::string>> inputs;

   bool operator==(const Recorded &o) const
   {
      return kind == o.kind && area == o.area && op == o.op && inputs == o.inputs;
   }
};

inline std::ostream &
operator<<(std::ostream &out, const Recorded &r)
{
   out << r.kind << " " << r.area << (r.op.empty() ? "" : " " + r.op) << " {";
   for (const auto &i : r.inputs) {
      out << " " << i.first << "=" << i.second;
   }
   return out << " }";
}

class CmdRecorder : public sigc::trackable
{
public:
   std::vector<Recorded> recorded;

   explicit CmdRecorder(const vmdb::Ref<vmdb::Context> &parent)
      : mCtx(parent->NewChild(9))
   {
      mCtx->RegisterCallback("/", vmdb::Context::ChangesSlot(
                                     sigc::mem_fun(*this, &CmdRecorder::OnChanges)),
                             true);
   }

   /* Takes the committed values of `state` ("/user/prefState/") as they
    * stand now; requests on it are recorded as their differences. */
   void Baseline(const std::string &state)
   {
      mCommitted[state] = Snapshot(state + "val/", "val/");
   }

private:
   typedef std::map<std::string, std::string> Values;

   static std::string Trim(std::string path)
   {
      while (!path.empty() && path.back() == '/') {
         path.pop_back();
      }
      return path;
   }

   /* Every set value below `path`, keyed by `prefix` + the relative path. */
   Values Snapshot(const std::string &path, const std::string &prefix)
   {
      Values out;
      Walk(path, prefix, out, 0);
      return out;
   }

   void Walk(const std::string &path, const std::string &prefix, Values &out, int depth)
   {
      if (depth > 12) {
         return;
      }
      char child[VMDB_PATH_SIZE];
      VmdbCtx *raw = mCtx->GetVmdbCtx();
      for (VmdbResult r = Vmdb_GetFirstChild(raw, path.c_str(), child); r == VMDB_S_OK;
           r = Vmdb_GetNextSibling(raw, child, child)) {
         std::string abs = child[0] == '/' ? child : "/" + std::string(child);
         if (abs.back() != '/') {
            abs += '/';
         }
         std::string rel = prefix + abs.substr(path.size());
         char *value = nullptr;
         if (Vmdb_IsSet(raw, abs.c_str()) == VMDB_S_OK &&
             Vmdb_AllocGet(raw, nullptr, abs.c_str(), &value) >= 0 && value != nullptr &&
             value[0] != '\0') {
            out[Trim(rel)] = value;
         }
         free(value);
         Walk(abs, rel, out, depth + 1);
      }
   }

   void OnChanges(const VmdbTuple &first)
   {
      std::vector<const VmdbTuple *> list;
      for (const VmdbTuple *t = &first; t != nullptr; t = t->next) {
         list.push_back(t);
      }
      for (const VmdbTuple *t : list) {
         if (t->action != VMDB_ACTION_SET || t->value == nullptr) {
            continue;
         }
         std::string path = Trim(t->path);
         size_t cmd = path.rfind("/cmd/#");
         if (cmd != std::string::npos && path.size() > 3 &&
             path.compare(path.size() - 3, 3, "/op") == 0 &&
             path.find('/', cmd + 5) == path.size() - 3) {
            Recorded r;
            r.kind = "cmd";
            r.area = path.substr(0, cmd + 1);
            r.op = t->value;
            std::string in = path + "/" + r.op + "/in/";
            for (const VmdbTuple *u : list) {
               std::string p = Trim(u->path);
               if (u->action == VMDB_ACTION_SET && p.compare(0, in.size(), in) == 0) {
                  r.inputs.emplace_back(p.substr(in.size()), u->value ? u->value : "");
               }
            }
            recorded.push_back(r);
         } else if (path.size() > 4 && path.compare(path.size() - 4, 4, "/new") == 0 &&
                    t->value[0] != '\0') {
            std::string state = path.substr(0, path.size() - 3);
            /* "new" names the element relative to itself. */
            std::string element = t->value;
            if (element.compare(0, 3, "../") == 0) {
               element = state + element.substr(3);
            }
            if (element.back() != '/') {
               element += '/';
            }
            Recorded r;
            r.kind = "req";
            r.area = state;
            const Values &before = mCommitted[state];
            const std::string val = element + "val/";
            for (const VmdbTuple *u : list) {
               std::string p = Trim(u->path);
               /* A state whose value is one leaf ("val") records as "val". */
               const bool leaf = p + "/" == val;
               if (u->action != VMDB_ACTION_SET || u->value == nullptr ||
                   (!leaf && p.compare(0, val.size(), val) != 0)) {
                  continue;
               }
               std::string key = leaf ? "val" : "val/" + p.substr(val.size());
               auto it = before.find(key);
               if (u->value[0] != '\0' && (it == before.end() || it->second != u->value)) {
                  r.inputs.emplace_back(key, u->value);
               }
            }
            recorded.push_back(r);
         }
      }
   }

   vmdb::Ref<vmdb::Context> mCtx;
   std::map<std::string, Values> mCommitted;
};

} // namespace cuitest
