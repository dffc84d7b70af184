// A gigabyte through the orvo command and back, byte for byte, against an
// in-process server over real sockets. It takes a while, so it carries the
// CTest label "slow": a local run may leave it out with `ctest -LE slow`.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "client/files_testing.h"
#include "client/orvo/cli.h"

namespace orvo::cli {
namespace {

using client::testing::FilesServer;
namespace fs = std::filesystem;

constexpr size_t kPiece = 1 << 20;
// A gigabyte and a tail, so that the last request is a short one.
constexpr size_t kSize = (size_t{1} << 30) + 4097;

// Piece i of the data: its own bytes, so that a piece landing at the wrong
// offset shows.
void FillPiece(std::string& buf, size_t i) {
  std::mt19937_64 gen(i + 1);
  for (size_t k = 0; k < buf.size(); k += 8) {
    uint64_t v = gen();
    std::memcpy(buf.data() + k, &v, std::min<size_t>(8, buf.size() - k));
  }
}

void WriteData(const fs::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string buf(kPiece, '\0');
  for (size_t off = 0, i = 0; off < kSize; off += kPiece, ++i) {
    buf.resize(std::min(kPiece, kSize - off));
    FillPiece(buf, i);
    ASSERT_EQ(::write(fd, buf.data(), buf.size()), static_cast<ssize_t>(buf.size()));
  }
  ::close(fd);
}

// The offset of the first byte that differs from the data, or kSize when the
// file holds the data exactly.
size_t FirstDifference(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string want(kPiece, '\0'), got(kPiece, '\0');
  size_t off = 0;
  for (size_t i = 0; off < kSize; ++i) {
    want.resize(std::min(kPiece, kSize - off));
    FillPiece(want, i);
    ssize_t n = ::pread(fd, got.data(), want.size(), static_cast<off_t>(off));
    if (n != static_cast<ssize_t>(want.size()) || std::memcmp(got.data(), want.data(), want.size()) != 0)
      break;
    off += want.size();
  }
  char extra;
  if (off == kSize && ::pread(fd, &extra, 1, static_cast<off_t>(kSize)) != 0) off = kSize - 1;
  ::close(fd);
  return off;
}

class OrvoBulk : public FilesServer {
 protected:
  int Orvo(std::vector<std::string> args, std::string& err) {
    std::vector<std::string> all = {"-server", "127.0.0.1:" + std::to_string(listener->port()),
                                    "-user", kUser, "-mac", kMac, "-from", "127.0.0.2"};
    all.insert(all.end(), args.begin(), args.end());
    std::istringstream in(std::string(kPassword) + "\n");
    std::ostringstream out, errs;
    Io io{in, out, errs, false, false};
    int code = cli::Run(all, io);
    err = errs.str();
    return code;
  }
};

TEST_F(OrvoBulk, AGigabyteGoesUpAndComesBackUnchanged) {
  const fs::path local = root / "big.bin";
  WriteData(local);
  std::string err;
  ASSERT_EQ(Orvo({"put", local.string(), "big.bin"}, err), 0) << err;
  EXPECT_EQ(FirstDifference(SP("big.bin")), kSize);

  fs::create_directories(root / "down");
  ASSERT_EQ(Orvo({"get", "big.bin", (root / "down").string()}, err), 0) << err;
  EXPECT_EQ(FirstDifference(root / "down" / "big.bin"), kSize);
}

}  // namespace
}  // namespace orvo::cli
