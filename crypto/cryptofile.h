// The encrypted form of a stored file, with random access by 16-byte blocks.
//
//   offset 0   12 bytes  signature "20041101ORVO"
//   offset 12   8 bytes  plaintext size, unsigned, big-endian
//   offset 20  16 x k    block i = AES-256-ECB of plaintext bytes 16i..16i+15;
//                        the last block ends in PKCS#7 padding (a whole
//                        padding block when the size is a multiple of 16)
//
// The size in the header is authoritative: readers never depend on the
// padding, so a file whose last block lost its padding (rewritten in place
// by an older writer) reads the same. This writer keeps the padding valid
// after every operation, and bytes between an old end and a write or an
// extension that begins beyond it read back as zeros, as in a plain file.
//
// Every operation works on a descriptor the caller opened (readable, and
// writable where it writes) and reads the header itself, so it always works
// with the file's current plaintext size; only the ReadInto that takes a
// FileForm uses the one its caller read through the same descriptor just
// before. A CryptoFile holds only its key;
// operations are const and keep no state between calls, so one object may
// serve any number of threads at once. Two writers of the same file must be
// serialized by the caller, as for any read-modify-write of a file (Write
// can take the caller's lock itself, after the part of its work that needs
// no file).
//
//   crypto::CryptoFile f(key);                  // 32-byte key
//   auto bytes = f.Read(fd, offset, count);     // "EOF" past the end
//   auto n = f.ReadInto(fd, offset, count, out);  // the same, deciphered in place
//   auto moved = f.Write(fd, offset, data);     // true when the end moved
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <mutex>
#include <string_view>

#include "crypto/aes.h"
#include "crypto/ecb256.h"
#include "lumet/status.h"

namespace crypto {

// The file calls the format makes: the system's by default; a test may watch
// which byte ranges an operation reads and writes. Stateless; thread-safe.
class FileIO {
 public:
  virtual ~FileIO() = default;
  virtual ssize_t Pread(int fd, void* buf, size_t n, off_t offset);
  virtual ssize_t Preadv(int fd, const struct iovec* iov, int n, off_t offset);
  virtual ssize_t Pwrite(int fd, const void* buf, size_t n, off_t offset);
  virtual int Ftruncate(int fd, off_t size);
  virtual int Fstat(int fd, struct stat* st);
  static FileIO& System();
};

struct CryptoFileHeader {
  static constexpr std::string_view Sign = "20041101ORVO";
  static constexpr int lenSign = 12;
  static constexpr int lenHdr = 20;
  // The plaintext size last read or written; the size on disk after a Read
  // that found no header.
  int64_t FileSize = 0;

  // True when the file starts with a valid header (its signature); sets
  // FileSize from it, or to the size on disk when there is none (left
  // untouched when the status cannot be read).
  bool Read(int fd, FileIO& io = FileIO::System());
  // Writes a header with this plaintext size at the start of the file. A
  // plain file with content is never overwritten: "not empty file".
  lumet::Status Write(int fd, int64_t size, FileIO& io = FileIO::System());
};

// The stored byte range that holds plaintext bytes [offset, offset+count):
// it begins at fileOffset (a block start), spans length bytes of whole
// blocks, and the first plaintext byte sits at inBlock within it.
struct CipherRange {
  int64_t fileOffset;
  int64_t length;
  int64_t inBlock;
};
CipherRange cipherBlock(int64_t offset, int64_t count);

// What the start of a file says at one moment: whether it holds the header,
// and the plaintext size it states (the size on disk for a plain file).
struct FileForm {
  bool encrypted = false;
  int64_t size = 0;
};

class CryptoFile {
 public:
  // The key is cut or padded with '0' to 32 bytes (as AES256 does). The
  // engine is for tests that compare the two.
  explicit CryptoFile(std::string_view key, FileIO& io = FileIO::System(),
                      Ecb256::Engine engine = Ecb256::Engine::Best);

  // Up to count plaintext bytes at offset: fewer at the end, none at the
  // end, the error "EOF" past it. Reads only the blocks that hold them.
  lumet::Result<Bytes> Read(int fd, int64_t offset, int64_t count) const;
  // The same bytes placed at out, which has room for count bytes: one read
  // of the header and one of the blocks, straight into out (the partly
  // wanted blocks at either end into blocks of its own), deciphered there.
  // Answers how many bytes came. fileSize gets what the header says (the
  // size on disk for a plain file) once it is read.
  lumet::Result<size_t> ReadInto(int fd, int64_t offset, int64_t count, char* out,
                                 int64_t* fileSize = nullptr) const;
  // The form of the file: one read of its start, and its status for a plain
  // file. An error when neither can be read.
  lumet::Result<FileForm> Form(int fd) const;
  // ReadInto with the form that Form gave for the same descriptor just
  // before, for a caller that needed the form first: the header is not read
  // again. The form is the file's at that moment; it is never kept across
  // requests, as another writer may change the file between them.
  lumet::Result<size_t> ReadInto(int fd, const FileForm& form, int64_t offset, int64_t count,
                                 char* out) const;
  // Writes data at a plaintext offset. Inside the file it rewrites only the
  // blocks the data touches and leaves the header; a write that reaches the
  // end writes the new end with its padding and the new size, and answers
  // true. Empty data writes nothing. With lock, the blocks the data covers
  // whole are enciphered first and the lock is held from the read of the
  // header to the last write. The ciphertext goes out from a buffer that
  // the calling thread keeps for its next writes.
  lumet::Result<bool> Write(int fd, int64_t offset, std::string_view data,
                            std::mutex* lock = nullptr) const;
  // Cuts or extends the plaintext to size (zeros past the old end); a plain
  // file is cut plainly.
  lumet::Status Truncate(int fd, int64_t size) const;
  // The plaintext size, or the size on disk for a plain file (0 when its
  // status cannot be read).
  int64_t FileSize(int fd) const;

  // Converts a plain file into an empty target, streaming in pieces. Answers
  // false, writing nothing, when the source is already encrypted.
  lumet::Result<bool> EncryptFile(int src, int dst) const;
  // Converts an encrypted file into an empty target; "not ecrypted file"
  // for a plain source. Answers true when the target holds the plaintext.
  lumet::Result<bool> DecryptFile(int src, int dst) const;

 private:
  struct Header;
  lumet::Result<Header> readHeader(int fd) const;
  static lumet::Result<int64_t> readRange(const FileForm& form, int64_t offset, int64_t count);
  lumet::Status writeSize(int fd, int64_t size) const;
  lumet::Status readBlock(int fd, int64_t block, char* out) const;
  lumet::Status writeAll(int fd, const char* buf, size_t n, int64_t offset) const;
  lumet::Status fillZeros(int fd, int64_t from, int64_t to) const;
  lumet::Result<size_t> readPlain(int fd, int64_t offset, int64_t count, char* out) const;

  Ecb256 ecb_;
  FileIO* io_;
};

}  // namespace crypto
