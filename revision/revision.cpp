/*
 * Sends each copy request through one atomic pointer that is never null, because SetStore swaps in
 * noCopies for a null store.
 */
#include "revision/revision.h"

#include <atomic>

namespace orvo::revision {

namespace {

NoCopies noCopies;
std::atomic<Store*> current{&noCopies};

}  // namespace

Store* SetStore(Store* store) { return current.exchange(store ? store : &noCopies); }

void makeRevisionFile(const Roots& roots, const std::string& path,
                      const crypto::CryptoFile* endec) {
  current.load()->makeRevisionFile(roots, path, endec);
}

}  // namespace orvo::revision
