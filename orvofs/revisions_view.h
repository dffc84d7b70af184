// The revisions view: a read-only folder at the top of the mount (by
// default ".revisions") that mirrors the server's tree of revision copies.
// ".revisions/docs/" lists the copies of the files of "docs" by their full
// names ("report.docx.20231213133750123") beside the subfolders that hold
// copies, so a name seen in the view, taken below the view, is what
// "orvo restore" takes.
//
// The server lists copies by name only: it has no request that reads a
// copy's bytes or status. A copy therefore shows as a read-only file of size
// 0 whose modification time is the time in its name; opening it for reading
// fails with EOPNOTSUPP. Every change inside the view fails with EROFS.
//
// The view is not listed in the mount's top folder (tree walkers such as
// tar, rsync or find would descend into it) but is reached by its name. A
// real entry of the same name on the server wins: the view steps aside.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/files.h"
#include "lumet/status.h"
#include "orvofs/pool.h"

namespace orvo::fs {

// Whether name is "<file>.<17 digits>", a revision copy's name; file gets
// the part before the stamp.
bool SplitCopyName(const std::string& name, std::string* file = nullptr);

// The Unix time of a copy's stamp (the server's local time), given the
// server's offset from UTC in seconds.
std::optional<time_t> StampTime(const std::string& copyName, long utcOffset);

// The server's offset from UTC: the two views of path's modification time,
// G101 in the server's local time and MAC5 in Unix seconds.
lumet::Result<long> ServerUtcOffset(client::Files& f, const std::string& path);

class RevisionView {
 public:
  // name: the view's folder at the top of the mount; empty turns it off.
  RevisionView(Pool& pool, std::string name);

  const std::string& name() const { return name_; }

  // The client path below the view that a mount path names ("." for the
  // view itself), or nothing when the path lies outside the view or a real
  // entry hides it.
  std::optional<std::string> Below(const char* path);

  int GetAttr(const std::string& rel, struct stat* st);
  // Every entry of a folder of the view, with its status.
  int ReadDir(const std::string& rel, std::vector<std::pair<std::string, struct stat>>& out);

 private:
  struct Listing {
    std::chrono::steady_clock::time_point at;
    std::vector<std::string> dirs;    // subfolder names
    std::vector<std::string> copies;  // copy names
  };
  // The subfolders and copies of a folder of the revision tree, fresh or
  // from a listing younger than a second (the kernel's own entry timeout).
  lumet::Result<Listing> List(const std::string& rel, bool fresh);
  bool RealEntryExists();
  long UtcOffset();
  void FillDir(const std::string& rel, struct stat* st);
  void FillCopy(const std::string& rel, const std::string& copy, struct stat* st);

  Pool& pool_;
  const std::string name_;
  const time_t mounted_;

  std::mutex mu_;
  std::map<std::string, Listing> listings_;
  std::optional<long> offset_;
  // When the server was last seen without a real entry of the view's name.
  std::chrono::steady_clock::time_point noRealEntry_{};
};

}  // namespace orvo::fs
