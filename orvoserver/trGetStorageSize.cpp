#include "orvoserver/storage_size.h"
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// MGSS: size and use of the store's volume as df sees it; always success.
class trGetStorageSize : public sessionbase {
 public:
  varInt64 size, usedSize;

  void setVars() override {
    request();
    reply(size, usedSize);
  }

  bool process(session& s) override {
    auto [total, used] = StorageSize(s.server().cfg.server.service_path);
    size.v = total;
    usedSize.v = used;
    return succeed();
  }
};

}  // namespace

std::unique_ptr<tr> NewTrGetStorageSize() { return std::make_unique<trGetStorageSize>(); }

}  // namespace orvo
