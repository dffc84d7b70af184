#include "crypto/cryptofile.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace crypto {

using lumet::Result;
using lumet::Status;

namespace {

constexpr int64_t kBlock = 16;
constexpr int64_t kHdr = CryptoFileHeader::lenHdr;
// Conversions stream in pieces of this size: large enough that the cipher
// and the system calls run at full speed, small enough to stay in cache.
constexpr int64_t kPiece = 256 * 1024;

std::string Errno() { return std::strerror(errno); }

int64_t BlockAt(int64_t block) { return kHdr + kBlock * block; }

// Reads until n bytes came or the file ended; -1 only when an error came
// before any byte.
ssize_t ReadFull(FileIO& io, int fd, char* buf, size_t n, int64_t offset) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = io.Pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return got > 0 ? static_cast<ssize_t>(got) : -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

struct Probe {
  bool valid = false;
  int64_t size = 0;  // plaintext size, or the size on disk
};

Result<Probe> ProbeHeader(FileIO& io, int fd) {
  unsigned char hdr[kHdr];
  ssize_t n = ReadFull(io, fd, reinterpret_cast<char*>(hdr), sizeof hdr, 0);
  if (n < 0) return Status::Errorf("fail to read file header, {}", Errno());
  const auto& sign = CryptoFileHeader::Sign;
  if (n == kHdr && std::memcmp(hdr, sign.data(), sign.size()) == 0) {
    uint64_t v = 0;
    for (int i = CryptoFileHeader::lenSign; i < kHdr; ++i) v = v << 8 | hdr[i];
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Status::Errorf("invalid file size in header, {}", v);
    return Probe{true, static_cast<int64_t>(v)};
  }
  struct stat st {};
  if (io.Fstat(fd, &st) != 0) return Status::Errorf("fail to get file info, {}", Errno());
  return Probe{false, static_cast<int64_t>(st.st_size)};
}

void PutSize(unsigned char* out, int64_t size) {
  auto v = static_cast<uint64_t>(size);
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<unsigned char>(v & 0xff);
}

}  // namespace

ssize_t FileIO::Pread(int fd, void* buf, size_t n, off_t offset) {
  return ::pread(fd, buf, n, offset);
}
ssize_t FileIO::Pwrite(int fd, const void* buf, size_t n, off_t offset) {
  return ::pwrite(fd, buf, n, offset);
}
int FileIO::Ftruncate(int fd, off_t size) { return ::ftruncate(fd, size); }
int FileIO::Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
FileIO& FileIO::System() {
  static FileIO io;
  return io;
}

bool CryptoFileHeader::Read(int fd, FileIO& io) {
  auto p = ProbeHeader(io, fd);
  if (!p.ok()) return false;
  FileSize = p->size;
  return p->valid;
}

Status CryptoFileHeader::Write(int fd, int64_t size, FileIO& io) {
  if (size < 0) return Status::Errorf("fail to write file size in header, invalid size {}", size);
  auto p = ProbeHeader(io, fd);
  if (!p.ok()) return p.status();
  if (!p->valid && p->size > 0) return Status::Error("not empty file");
  ssize_t n = io.Pwrite(fd, Sign.data(), lenSign, 0);
  if (n < 0) return Status::Errorf("fail to write header signature, {}", Errno());
  if (n != lenSign)
    return Status::Errorf(
        "fail to write header signature, leng of written is diff, written={} lenSign={}", n,
        lenSign);
  unsigned char sz[8];
  PutSize(sz, size);
  n = io.Pwrite(fd, sz, sizeof sz, lenSign);
  if (n < 0) return Status::Errorf("fail to write file size in header, {}", Errno());
  if (n != 8)
    return Status::Errorf("fail to write file size in header, leng of written is diff, written={} "
                          "len=8",
                          n);
  FileSize = size;
  return Status::OK();
}

CipherRange cipherBlock(int64_t offset, int64_t count) {
  const int64_t e = offset / kBlock;
  const int64_t d = offset % kBlock;
  const int64_t end = offset + count;
  const int64_t z = end / kBlock;
  int64_t length = kBlock * (z - e);
  if (z == e || end % kBlock > 0) length += kBlock;
  return {BlockAt(e), length, d};
}

struct CryptoFile::Header : Probe {};

CryptoFile::CryptoFile(std::string_view key, FileIO& io) : key_(key.substr(0, 32)), io_(&io) {
  key_.resize(32, '0');
}
CryptoFile::CryptoFile(const CryptoFile& other) : key_(other.key_), io_(other.io_) {}
CryptoFile& CryptoFile::operator=(const CryptoFile& other) {
  if (this != &other) {
    ClearKey(key_);
    key_ = other.key_;
    io_ = other.io_;
  }
  return *this;
}
CryptoFile::~CryptoFile() { ClearKey(key_); }

Result<CryptoFile::Header> CryptoFile::readHeader(int fd) const {
  auto p = ProbeHeader(*io_, fd);
  if (!p.ok()) return p.status();
  return Header{*p};
}

Status CryptoFile::initCipher(AES256& aes) const { return aes.Init(key_); }

Status CryptoFile::writeAll(int fd, const char* buf, size_t n, int64_t offset) const {
  size_t done = 0;
  while (done < n) {
    ssize_t w = io_->Pwrite(fd, buf + done, n - done, static_cast<off_t>(offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Status::Error(Errno());
    if (w == 0) return Status::Errorf("short write, written={} len={}", done, n);
    done += static_cast<size_t>(w);
  }
  return Status::OK();
}

Status CryptoFile::writeSize(int fd, int64_t size) const {
  unsigned char sz[8];
  PutSize(sz, size);
  ssize_t n = io_->Pwrite(fd, sz, sizeof sz, CryptoFileHeader::lenSign);
  if (n < 0) return Status::Errorf("fail to write file size in header, {}", Errno());
  if (n != 8)
    return Status::Errorf("fail to write file size in header, leng of written is diff, written={} "
                          "len=8",
                          n);
  return Status::OK();
}

// The plaintext of one stored block, padding bytes included; bytes missing
// on disk count as zero ciphertext.
Status CryptoFile::readBlock(AES256& aes, int fd, int64_t block, char* out) const {
  std::memset(out, 0, kBlock);
  if (ReadFull(*io_, fd, out, kBlock, BlockAt(block)) < 0) return Status::Error(Errno());
  auto n = aes.DecryptInPlace(out, kBlock, false);
  return n.ok() ? Status::OK() : n.status();
}

// Makes plaintext bytes [from, to) zero, from being the current end: rewrites
// the block that holds `from` and writes enciphered zero blocks up to the
// block that holds `to`, which the caller writes itself.
Status CryptoFile::fillZeros(AES256& aes, int fd, int64_t from, int64_t to) const {
  int64_t block = from / kBlock;
  const int64_t stop = to / kBlock;
  if (block >= stop) return Status::OK();
  if (from % kBlock != 0) {
    char b[kBlock];
    if (auto st = readBlock(aes, fd, block, b); !st.ok())
      return st.Wrap("fail to read encrypted file");
    std::memset(b + from % kBlock, 0, kBlock - from % kBlock);
    if (auto n = aes.EncryptInPlace(b, kBlock, false); !n.ok()) return n.status();
    if (auto st = writeAll(fd, b, kBlock, BlockAt(block)); !st.ok())
      return st.Wrap("fail to write encrypted file");
    ++block;
  }
  if (block >= stop) return Status::OK();
  // ECB: every zero block enciphers alike, so one piece serves the whole gap.
  const int64_t pieceBlocks = std::min(stop - block, kPiece / kBlock);
  Bytes zeros(static_cast<size_t>(pieceBlocks * kBlock), '\0');
  if (auto n = aes.EncryptInPlace(zeros.data(), zeros.size(), false); !n.ok()) return n.status();
  while (block < stop) {
    const int64_t k = std::min(stop - block, pieceBlocks);
    if (auto st = writeAll(fd, zeros.data(), static_cast<size_t>(k * kBlock), BlockAt(block));
        !st.ok())
      return st.Wrap("fail to write encrypted file");
    block += k;
  }
  return Status::OK();
}

// Plaintext [offset, offset + count) of a file whose stored size covers it:
// one read of the blocks that hold it, one pass of the cipher. Fewer bytes
// when the stored blocks end early.
Result<Bytes> CryptoFile::readPlain(AES256& aes, int fd, int64_t offset, int64_t count) const {
  if (count == 0) return Bytes();
  const CipherRange r = cipherBlock(offset, count);
  Bytes buf(static_cast<size_t>(r.length), '\0');
  ssize_t n = ReadFull(*io_, fd, buf.data(), buf.size(), r.fileOffset);
  if (n < 0) return Status::Error(Errno());
  const auto whole = static_cast<size_t>(n - n % kBlock);
  if (auto d = aes.DecryptInPlace(buf.data(), whole, false); !d.ok()) return d.status();
  const auto skip = static_cast<size_t>(r.inBlock);
  if (whole <= skip) return Bytes();
  const size_t take = std::min(static_cast<size_t>(count), whole - skip);
  if (skip > 0) buf.erase(0, skip);
  buf.resize(take);
  return buf;
}

Result<Bytes> CryptoFile::Read(int fd, int64_t offset, int64_t count) const {
  if (offset < 0 || count < 0)
    return Status::Errorf("invalid read range, offset={} count={}", offset, count);
  auto h = readHeader(fd);
  if (!h.ok()) return h.status();
  if (!h->valid) return Status::Error("not ecrypted file");
  const int64_t size = h->size;
  if (count > size - offset) {
    if (offset > size) return Status::Error("EOF");
    count = size - offset;
  }
  AES256 aes;
  if (auto st = initCipher(aes); !st.ok()) return st;
  return readPlain(aes, fd, offset, count);
}

Result<bool> CryptoFile::Write(int fd, int64_t offset, std::string_view data) const {
  if (data.empty()) return false;
  const auto n = static_cast<int64_t>(data.size());
  if (offset < 0 || offset > std::numeric_limits<int64_t>::max() - n - 2 * kBlock)
    return Status::Errorf("invalid write offset {}", offset);
  auto h = readHeader(fd);
  if (!h.ok()) return h.status();
  if (!h->valid) return Status::Error("not ecrypted file");
  const int64_t size = h->size;
  AES256 aes;
  if (auto st = initCipher(aes); !st.ok()) return st;
  const int64_t e = offset / kBlock;
  const int64_t d = offset % kBlock;
  const int64_t end = offset + n;

  if (end < size) {
    // Inside: whole blocks rewritten in place; the partly covered first and
    // last blocks keep their other bytes (the padding of a final block too).
    const int64_t last = (end - 1) / kBlock;
    const int64_t len = (last - e + 1) * kBlock;
    Bytes buf(static_cast<size_t>(len), '\0');
    if (d != 0) {
      if (auto st = readBlock(aes, fd, e, buf.data()); !st.ok())
        return st.Wrap("fail to read encrypted file");
    }
    if (end % kBlock != 0 && (last != e || d == 0)) {
      if (auto st = readBlock(aes, fd, last, buf.data() + len - kBlock); !st.ok())
        return st.Wrap("fail to read encrypted file");
    }
    std::memcpy(buf.data() + d, data.data(), data.size());
    if (auto c = aes.EncryptInPlace(buf.data(), buf.size(), false); !c.ok()) return c.status();
    if (auto st = writeAll(fd, buf.data(), buf.size(), BlockAt(e)); !st.ok())
      return st.Wrap("fail to write encrypted file");
    return false;
  }

  // The write reaches the end: zeros up to it, then the blocks from e to the
  // new end with fresh padding, then the new size.
  if (offset > size) {
    if (auto st = fillZeros(aes, fd, size, offset); !st.ok()) return st;
  }
  Bytes buf(static_cast<size_t>(d + n + kBlock), '\0');
  const int64_t keep = std::min(offset, size) - e * kBlock;
  if (keep > 0) {
    if (auto st = readBlock(aes, fd, e, buf.data()); !st.ok())
      return st.Wrap("fail to read encrypted file");
    std::memset(buf.data() + keep, 0, static_cast<size_t>(kBlock - keep));
  }
  std::memcpy(buf.data() + d, data.data(), data.size());
  auto c = aes.EncryptInPlace(buf.data(), static_cast<size_t>(d + n), true);
  if (!c.ok()) return c.status();
  if (auto st = writeAll(fd, buf.data(), *c, BlockAt(e)); !st.ok())
    return st.Wrap("fail to write encrypted file");
  if (end != size) {
    if (auto st = writeSize(fd, end); !st.ok()) return st;
  }
  return true;
}

Status CryptoFile::Truncate(int fd, int64_t size) const {
  if (size < 0 || size > std::numeric_limits<int64_t>::max() - 2 * kBlock - kHdr)
    return Status::Errorf("invalid size {}", size);
  auto h = readHeader(fd);
  if (!h.ok()) return h.status();
  if (!h->valid) {
    if (io_->Ftruncate(fd, size) != 0) return Status::Error(Errno());
    return Status::OK();
  }
  const int64_t old = h->size;
  AES256 aes;
  if (auto st = initCipher(aes); !st.ok()) return st;
  // A cut states the new size first: until the end block is rewritten the
  // old blocks still hold the right bytes.
  if (size < old) {
    if (auto st = writeSize(fd, size); !st.ok()) return st;
  }
  if (size > old) {
    if (auto st = fillZeros(aes, fd, old, size); !st.ok()) return st;
  }
  const int64_t q = size / kBlock;
  const int64_t r = size % kBlock;
  char buf[2 * kBlock] = {};
  const int64_t keep = std::min(size, old) - q * kBlock;
  if (keep > 0) {
    if (auto st = readBlock(aes, fd, q, buf); !st.ok())
      return Status::Errorf("fail to read last strings, offset={} {}", BlockAt(q), st.message());
    std::memset(buf + keep, 0, static_cast<size_t>(kBlock - keep));
  }
  auto c = aes.EncryptInPlace(buf, static_cast<size_t>(r), true);
  if (!c.ok()) return c.status();
  if (auto st = writeAll(fd, buf, *c, BlockAt(q)); !st.ok())
    return st.Wrap("fail to write encrypted file");
  if (io_->Ftruncate(fd, BlockAt(q + 1)) != 0)
    return Status::Errorf("fail to truncate encrypted file, {}", Errno());
  if (size > old) {
    if (auto st = writeSize(fd, size); !st.ok()) return st;
  }
  return Status::OK();
}

int64_t CryptoFile::FileSize(int fd) const {
  auto h = readHeader(fd);
  return h.ok() ? h->size : 0;
}

Result<bool> CryptoFile::EncryptFile(int src, int dst) const {
  auto h = readHeader(src);
  if (!h.ok()) return h.status();
  if (h->valid) return false;
  const int64_t size = h->size;
  CryptoFileHeader out;
  if (auto st = out.Write(dst, size, *io_); !st.ok()) return st;
  AES256 aes;
  if (auto st = initCipher(aes); !st.ok()) return st;
  Bytes buf(static_cast<size_t>(kPiece + kBlock), '\0');
  int64_t pos = 0, written = 0;
  while (pos < size) {
    const int64_t want = std::min(kPiece, size - pos);
    ssize_t n = ReadFull(*io_, src, buf.data(), static_cast<size_t>(want), pos);
    if (n < 0) return Status::Errorf("fail to read file, {}", Errno());
    if (n < want) return Status::Error("fail to read file, the file ended before its size");
    auto c = aes.EncryptInPlace(buf.data(), static_cast<size_t>(n), pos + n == size);
    if (!c.ok()) return c.status();
    if (auto st = writeAll(dst, buf.data(), *c, kHdr + written); !st.ok())
      return st.Wrap("fail to write bytes");
    pos += n;
    written += static_cast<int64_t>(*c);
  }
  if (io_->Ftruncate(dst, kHdr + written) != 0)
    return Status::Errorf("fail to write bytes, {}", Errno());
  return true;
}

Result<bool> CryptoFile::DecryptFile(int src, int dst) const {
  auto h = readHeader(src);
  if (!h.ok()) return h.status();
  if (!h->valid) return Status::Error("not ecrypted file");
  const int64_t size = h->size;
  AES256 aes;
  if (auto st = initCipher(aes); !st.ok()) return st;
  for (int64_t pos = 0; pos < size;) {
    const int64_t want = std::min(kPiece, size - pos);
    auto piece = readPlain(aes, src, pos, want);
    if (!piece.ok()) return piece.status().Wrap("fail to read encrypted file");
    if (static_cast<int64_t>(piece->size()) < want)
      return Status::Error("fail to read encrypted file, the content ends before its size");
    if (auto st = writeAll(dst, piece->data(), piece->size(), pos); !st.ok())
      return st.Wrap("fail to write enough bytes");
    pos += want;
  }
  if (io_->Ftruncate(dst, size) != 0)
    return Status::Errorf("fail to write enough bytes, {}", Errno());
  return true;
}

}  // namespace crypto
