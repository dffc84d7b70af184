// Revision copies: before a transaction cuts, deletes, moves, replaces by a
// move or hard-links a file in a revision folder (application mode "rwv"),
// it asks for a time-stamped copy of the file's current content here.
//
// The store behind makeRevisionFile is a seam: the process-wide store keeps
// no copies yet (its copy operation does nothing), and tests put their own in
// place to see which files were offered, and when. A failed copy never stops
// the caller. makeRevisionFile is safe from any thread; SetStore is meant
// for start-up and tests, before connections are served.
#pragma once

#include <string>

namespace crypto {
class CryptoFile;
}

namespace orvo::revision {

// Where live files and their copies are kept.
struct Roots {
  std::string service_path;   // the service root
  std::string revision_path;  // the revision root
};

class Store {
 public:
  virtual ~Store() = default;
  // Makes a copy of the file at the server path when it qualifies. The
  // encryptor (or none) tells the logical size of an encrypted file.
  virtual void makeRevisionFile(const Roots& roots, const std::string& path,
                                const crypto::CryptoFile* endec) = 0;
};

// The store that keeps nothing.
class NoCopies : public Store {
 public:
  void makeRevisionFile(const Roots&, const std::string&, const crypto::CryptoFile*) override {}
};

// Installs the process-wide store (nullptr: back to NoCopies) and returns the
// one it replaces. The store must outlive its use.
Store* SetStore(Store* store);

// Hands the file to the process-wide store.
void makeRevisionFile(const Roots& roots, const std::string& path,
                      const crypto::CryptoFile* endec);

}  // namespace orvo::revision
