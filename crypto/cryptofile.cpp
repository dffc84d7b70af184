#include "crypto/cryptofile.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

// ReadFull for a scattered read of one byte range; iov is used up.
ssize_t ReadFullV(FileIO& io, int fd, struct iovec* iov, int n, int64_t offset) {
  size_t got = 0;
  while (n > 0) {
    ssize_t r = io.Preadv(fd, iov, n, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return got > 0 ? static_cast<ssize_t>(got) : -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
    auto left = static_cast<size_t>(r);
    while (n > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --n;
    }
    if (n > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return static_cast<ssize_t>(got);
}

// Adds the PKCS#7 end to the len bytes at buf (room for len + 16): 1 to 16
// bytes, each holding their count. Answers the padded length.
size_t Pad(char* buf, size_t len) {
  const size_t pad = 16 - len % 16;
  std::memset(buf + len, static_cast<int>(pad), pad);
  return len + pad;
}

// Writes up to this size keep their ciphertext in a buffer of the calling
// thread (each connection has its own thread), so a stream of large writes
// allocates nothing; a larger one uses a buffer of its own.
constexpr size_t kKeptWrite = size_t{2} << 20;

char* WriteRoom(size_t n, Bytes& own) {
  thread_local Bytes kept;
  if (n > kKeptWrite) {
    own.resize(n);
    return own.data();
  }
  if (kept.size() < n) kept.resize(n);
  return kept.data();
}

// The kernel copies user memory into the page cache at full speed only when
// both sit at the same place within their cache lines, and the stored
// blocks start 20 bytes into a line: what a write or a conversion stores is
// placed to match (measured: 4 writers of 1 MiB on 2 processors, a fifth
// less CPU per write). Reads gain too little from the same to pay for a
// buffer between.
constexpr uintptr_t kLine = 64;

// The first address from base on that sits in its line as fileOffset does;
// base has kLine - 1 bytes of room for it.
char* InLineWith(char* base, int64_t fileOffset) {
  const uintptr_t have = reinterpret_cast<uintptr_t>(base) % kLine;
  const uintptr_t want = static_cast<uintptr_t>(fileOffset) % kLine;
  return base + (want + kLine - have) % kLine;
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
ssize_t FileIO::Preadv(int fd, const struct iovec* iov, int n, off_t offset) {
  return ::preadv(fd, iov, n, offset);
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

CryptoFile::CryptoFile(std::string_view key, FileIO& io, Ecb256::Engine engine)
    : ecb_(key, engine), io_(&io) {}

Result<CryptoFile::Header> CryptoFile::readHeader(int fd) const {
  auto p = ProbeHeader(*io_, fd);
  if (!p.ok()) return p.status();
  return Header{*p};
}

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
Status CryptoFile::readBlock(int fd, int64_t block, char* out) const {
  std::memset(out, 0, kBlock);
  if (ReadFull(*io_, fd, out, kBlock, BlockAt(block)) < 0) return Status::Error(Errno());
  return ecb_.Decrypt(out, out, kBlock);
}

// Makes plaintext bytes [from, to) zero, from being the current end: rewrites
// the block that holds `from` and writes enciphered zero blocks up to the
// block that holds `to`, which the caller writes itself.
Status CryptoFile::fillZeros(int fd, int64_t from, int64_t to) const {
  int64_t block = from / kBlock;
  const int64_t stop = to / kBlock;
  if (block >= stop) return Status::OK();
  if (from % kBlock != 0) {
    char b[kBlock];
    if (auto st = readBlock(fd, block, b); !st.ok()) return st.Wrap("fail to read encrypted file");
    std::memset(b + from % kBlock, 0, kBlock - from % kBlock);
    if (auto st = ecb_.Encrypt(b, b, kBlock); !st.ok()) return st;
    if (auto st = writeAll(fd, b, kBlock, BlockAt(block)); !st.ok())
      return st.Wrap("fail to write encrypted file");
    ++block;
  }
  if (block >= stop) return Status::OK();
  // ECB: every zero block enciphers alike, so one piece serves the whole gap.
  // Whole pieces keep their place within the lines.
  const int64_t pieceBlocks = std::min(stop - block, kPiece / kBlock);
  const auto pieceBytes = static_cast<size_t>(pieceBlocks * kBlock);
  Bytes room(pieceBytes + kLine - 1, '\0');
  char* const zeros = InLineWith(room.data(), BlockAt(block));
  if (auto st = ecb_.Encrypt(zeros, zeros, pieceBytes); !st.ok()) return st;
  while (block < stop) {
    const int64_t k = std::min(stop - block, pieceBlocks);
    if (auto st = writeAll(fd, zeros, static_cast<size_t>(k * kBlock), BlockAt(block)); !st.ok())
      return st.Wrap("fail to write encrypted file");
    block += k;
  }
  return Status::OK();
}

// Plaintext [offset, offset + count) of a file whose stored size covers it,
// placed at out: one scattered read of the blocks that hold it, the blocks
// wanted whole straight into out, a partly wanted first and last block into
// blocks of their own; then the cipher over each in place. Fewer bytes when
// the stored blocks end early.
Result<size_t> CryptoFile::readPlain(int fd, int64_t offset, int64_t count, char* out) const {
  if (count == 0) return size_t{0};
  const int64_t e = offset / kBlock;
  const int64_t d = offset % kBlock;
  const int64_t end = offset + count;
  const int64_t last = (end - 1) / kBlock;
  const bool head = d != 0;
  const bool tail = end % kBlock != 0 && !(head && last == e);
  const int64_t middle = last + 1 - e - (head ? 1 : 0) - (tail ? 1 : 0);  // whole blocks
  char* const mid = out + (head ? kBlock - d : 0);
  char hb[kBlock], tb[kBlock];
  struct iovec iov[3];
  int n = 0;
  if (head) iov[n++] = {hb, sizeof hb};
  if (middle > 0) iov[n++] = {mid, static_cast<size_t>(middle * kBlock)};
  if (tail) iov[n++] = {tb, sizeof tb};
  ssize_t got = ReadFullV(*io_, fd, iov, n, BlockAt(e));
  if (got < 0) return Status::Error(Errno());
  const int64_t came = got / kBlock;  // whole blocks, from block e on
  const int64_t take = std::min(count, came * kBlock - d);
  if (take <= 0) return size_t{0};
  if (head) {
    if (auto st = ecb_.Decrypt(hb, hb, kBlock); !st.ok()) return st;
    std::memcpy(out, hb + d, static_cast<size_t>(std::min<int64_t>(take, kBlock - d)));
  }
  const int64_t midCame = std::clamp<int64_t>(came - (head ? 1 : 0), 0, middle);
  if (midCame > 0) {
    if (auto st = ecb_.Decrypt(mid, mid, static_cast<size_t>(midCame * kBlock)); !st.ok())
      return st;
  }
  if (tail && came == last - e + 1) {
    if (auto st = ecb_.Decrypt(tb, tb, kBlock); !st.ok()) return st;
    const int64_t r = end % kBlock;
    std::memcpy(out + count - r, tb, static_cast<size_t>(r));
  }
  return static_cast<size_t>(take);
}

// The count a read at offset gets from a file of this form: count cut at
// the plaintext end; "EOF" past it.
Result<int64_t> CryptoFile::readRange(const FileForm& form, int64_t offset, int64_t count) {
  if (!form.encrypted) return Status::Error("not ecrypted file");
  if (offset < 0 || count < 0)
    return Status::Errorf("invalid read range, offset={} count={}", offset, count);
  const int64_t size = form.size;
  if (count > size - offset) {
    if (offset > size) return Status::Error("EOF");
    count = size - offset;
  }
  return count;
}

Result<FileForm> CryptoFile::Form(int fd) const {
  auto h = readHeader(fd);
  if (!h.ok()) return h.status();
  return FileForm{h->valid, h->size};
}

Result<Bytes> CryptoFile::Read(int fd, int64_t offset, int64_t count) const {
  auto form = Form(fd);
  if (!form.ok()) return form.status();
  auto n = readRange(*form, offset, count);
  if (!n.ok()) return n.status();
  Bytes buf(static_cast<size_t>(*n), '\0');
  auto got = readPlain(fd, offset, *n, buf.data());
  if (!got.ok()) return got.status();
  buf.resize(*got);
  return buf;
}

Result<size_t> CryptoFile::ReadInto(int fd, int64_t offset, int64_t count, char* out,
                                    int64_t* fileSize) const {
  auto form = Form(fd);
  if (!form.ok()) return form.status();
  if (fileSize) *fileSize = form->size;
  return ReadInto(fd, *form, offset, count, out);
}

Result<size_t> CryptoFile::ReadInto(int fd, const FileForm& form, int64_t offset, int64_t count,
                                    char* out) const {
  auto n = readRange(form, offset, count);
  if (!n.ok()) return n.status();
  return readPlain(fd, offset, *n, out);
}

Result<bool> CryptoFile::Write(int fd, int64_t offset, std::string_view data,
                               std::mutex* lock) const {
  if (data.empty()) return false;
  const auto n = static_cast<int64_t>(data.size());
  if (offset < 0 || offset > std::numeric_limits<int64_t>::max() - n - 2 * kBlock)
    return Status::Errorf("invalid write offset {}", offset);
  const int64_t e = offset / kBlock;
  const int64_t d = offset % kBlock;
  const int64_t end = offset + n;
  // Blocks from e on, counted from 0: the data covers blocks [whole, stop)
  // entirely; their ciphertext does not depend on the file.
  const int64_t whole = d == 0 ? 0 : 1;
  const int64_t stop = (d + n) / kBlock;
  Bytes own;
  char* const out =
      InLineWith(WriteRoom(static_cast<size_t>(stop + 1) * kBlock + kLine - 1, own), BlockAt(e));
  if (stop > whole) {
    auto st = ecb_.Encrypt(data.data() + (whole * kBlock - d), out + whole * kBlock,
                           static_cast<size_t>((stop - whole) * kBlock));
    if (!st.ok()) return st;
  }

  std::unique_lock<std::mutex> held;
  if (lock) held = std::unique_lock(*lock);
  auto h = readHeader(fd);
  if (!h.ok()) return h.status();
  if (!h->valid) return Status::Error("not ecrypted file");
  const int64_t size = h->size;
  // A write that reaches the end stores the new end with fresh padding and
  // the new size; one inside keeps the other bytes of the partly covered
  // first and last blocks (the padding of a final block too).
  const bool reachesEnd = end >= size;
  if (reachesEnd && offset > size) {
    if (auto st = fillZeros(fd, size, offset); !st.ok()) return st;
  }
  // The block `rel` that the data covers in part, or the padding block.
  auto edge = [&](int64_t rel) -> Status {
    char b[kBlock] = {};
    const int64_t start = (e + rel) * kBlock;  // its first plaintext offset
    if (!reachesEnd) {
      if (auto st = readBlock(fd, e + rel, b); !st.ok()) return st.Wrap("fail to read encrypted file");
    } else if (rel == 0) {
      const int64_t keep = std::min(offset, size) - start;
      if (keep > 0) {
        if (auto st = readBlock(fd, e, b); !st.ok()) return st.Wrap("fail to read encrypted file");
        std::memset(b + keep, 0, static_cast<size_t>(kBlock - keep));
      }
    }
    const int64_t lo = std::max(offset, start), hi = std::min(end, start + kBlock);
    if (hi > lo) std::memcpy(b + (lo - start), data.data() + (lo - offset), static_cast<size_t>(hi - lo));
    if (reachesEnd && rel == stop) Pad(b, static_cast<size_t>(end - start));
    return ecb_.Encrypt(b, out + rel * kBlock, kBlock);
  };
  if (d != 0) {
    if (auto st = edge(0); !st.ok()) return st;
  }
  const bool partEnd = (d + n) % kBlock != 0;
  if ((partEnd || reachesEnd) && !(stop == 0 && d != 0)) {
    if (auto st = edge(stop); !st.ok()) return st;
  }
  const int64_t blocks = stop + (partEnd || reachesEnd ? 1 : 0);
  if (auto st = writeAll(fd, out, static_cast<size_t>(blocks * kBlock), BlockAt(e)); !st.ok())
    return st.Wrap("fail to write encrypted file");
  if (reachesEnd && end != size) {
    if (auto st = writeSize(fd, end); !st.ok()) return st;
  }
  return reachesEnd;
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
  // A cut states the new size first: until the end block is rewritten the
  // old blocks still hold the right bytes.
  if (size < old) {
    if (auto st = writeSize(fd, size); !st.ok()) return st;
  }
  if (size > old) {
    if (auto st = fillZeros(fd, old, size); !st.ok()) return st;
  }
  const int64_t q = size / kBlock;
  const int64_t r = size % kBlock;
  char buf[kBlock] = {};
  const int64_t keep = std::min(size, old) - q * kBlock;
  if (keep > 0) {
    if (auto st = readBlock(fd, q, buf); !st.ok())
      return Status::Errorf("fail to read last strings, offset={} {}", BlockAt(q), st.message());
    std::memset(buf + keep, 0, static_cast<size_t>(kBlock - keep));
  }
  Pad(buf, static_cast<size_t>(r));
  if (auto st = ecb_.Encrypt(buf, buf, kBlock); !st.ok()) return st;
  if (auto st = writeAll(fd, buf, kBlock, BlockAt(q)); !st.ok())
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
  // Whole pieces keep the place within the lines that the first one takes.
  Bytes room(static_cast<size_t>(kPiece + kBlock) + kLine - 1, '\0');
  char* const buf = InLineWith(room.data(), kHdr);
  int64_t pos = 0, written = 0;
  while (pos < size) {
    const int64_t want = std::min(kPiece, size - pos);
    ssize_t n = ReadFull(*io_, src, buf, static_cast<size_t>(want), pos);
    if (n < 0) return Status::Errorf("fail to read file, {}", Errno());
    if (n < want) return Status::Error("fail to read file, the file ended before its size");
    size_t len = static_cast<size_t>(n);
    if (pos + n == size) len = Pad(buf, len);
    if (auto st = ecb_.Encrypt(buf, buf, len); !st.ok()) return st;
    if (auto st = writeAll(dst, buf, len, kHdr + written); !st.ok())
      return st.Wrap("fail to write bytes");
    pos += n;
    written += static_cast<int64_t>(len);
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
  // The plaintext goes out at offsets that start lines, as the pieces do.
  Bytes room(static_cast<size_t>(std::min(kPiece, size)) + kLine - 1, '\0');
  char* const piece = InLineWith(room.data(), 0);
  for (int64_t pos = 0; pos < size;) {
    const int64_t want = std::min(kPiece, size - pos);
    auto got = readPlain(src, pos, want, piece);
    if (!got.ok()) return got.status().Wrap("fail to read encrypted file");
    if (static_cast<int64_t>(*got) < want)
      return Status::Error("fail to read encrypted file, the content ends before its size");
    if (auto st = writeAll(dst, piece, *got, pos); !st.ok())
      return st.Wrap("fail to write enough bytes");
    pos += want;
  }
  if (io_->Ftruncate(dst, size) != 0)
    return Status::Errorf("fail to write enough bytes, {}", Errno());
  return true;
}

}  // namespace crypto
