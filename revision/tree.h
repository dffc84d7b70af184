// Small helpers over the two trees: splitting a path below a root into its
// device folder and the rest, opening a device folder, making a copy's
// directory, and listing a directory with the type of each entry.
#pragma once

#include <string>
#include <vector>

#include "lumet/status.h"
#include "orvoserver/beneath.h"

namespace orvo::revision {

// A path below a storage root: the device folder's name and the path below
// it ("" for the device folder itself).
struct Below {
  std::string device;
  std::string rel;
};
// Fails when the cleaned path is not below the cleaned root.
lumet::Result<Below> SplitBelow(const std::string& root, const std::string& path);

// The device folder below a root, opened (made first, 0777, with create).
beneath::Folder DeviceFolder(const std::string& root, const std::string& device, bool create);

// The directory `dirRel` of the device's folder below the revision root,
// made with its missing parents (0777) and opened O_PATH.
lumet::Result<UniqueFd> MakeCopyDir(const std::string& revisionRoot, const std::string& device,
                                    const std::string& dirRel);

// "a/b/c" -> "a/b" and "c"; "c" -> "." and "c".
std::string ParentRel(const std::string& rel);
std::string BaseName(const std::string& rel);

struct Entry {
  std::string name;
  bool dir = false;  // a directory itself, not a link to one
};
// The entries of an open directory (any descriptor of it) in byte order of
// their names, without "." and "..". `shown` names the directory in errors
// ("open <shown>: <system text>").
lumet::Result<std::vector<Entry>> ListEntries(int dir, const std::string& shown);

// Removes the directory `name` of `parent` when it is empty; anything else
// is left alone.
void RemoveIfEmpty(int parent, const std::string& name);

}  // namespace orvo::revision
