// File transactions for the client library: the request layouts of open,
// create, close, read, write, enumeration, information, delete, move, length
// changes, links and space queries as typed calls, plus whole-file transfers
// built on them.
//
// A Files works on one connection whose session is registered
// (LoginAndRegister) and carries that session ID and the calling process's
// identity in every request that names them. Like the Client under it, it is
// used by one thread at a time; parallel work takes one connection each.
//
// Errors: a reply with result "0" gives an error whose message is the
// server's resultText, unchanged, so callers and tests can compare it with
// the server's texts. A failed exchange (the connection broke) gives
// "fail to call <code>, <cause>"; the connection is then unusable.
//
//   Files f(client, sessionID, {"tsorvo", agentHash});
//   auto h = f.OpenFile("docs/a.txt", {.readonly = true});
//   auto bytes = f.ReadFile(*h, 0, kChunk);
//   f.Close(*h);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "lumet/status.h"

namespace orvo::client {

// One request's worth of content: reads and writes move at most this much.
inline constexpr int32_t kChunk = 1 << 20;
// Requests PutFile and GetFile keep in flight on their connection.
inline constexpr size_t kTransfersInFlight = 2;
// The largest read count the server accepts.
inline constexpr int32_t kMaxReadCount = 1100000;

// The program on whose behalf a request is made. The server looks the pair
// up in the device's allowed applications; the genuine agent "tsorvo" with
// the build's agent hash is allowed "rw" everywhere.
struct Process {
  std::string name;  // orvoProcess
  std::string hash;  // orvoProcessHash, hex
  // The numeric hash O101 stores in the handle: the first 8 hex digits of
  // hash as a 32-bit value (0 when they are not hex).
  int32_t NumericHash() const;
};

struct OpenOptions {
  bool readonly = false;
  bool existOnly = true;  // false: create the file when missing
  bool directory = false;
  bool silence = false;  // a background open the user did not ask for
};

struct CreateOptions {
  bool directory = false;
  bool existOnly = false;
  bool silence = false;
};

struct Found {
  int32_t handle = 0;  // cursor; 0 when F101 found nothing
  bool found = false;
  std::string name;
};

struct LocalTime {
  int16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// G101: the entry's status with links followed.
struct FileInformation {
  bool directory = false;
  bool symLink = false;
  LocalTime lastAccess, lastWrite;  // both the modification time, server-local
  int64_t size = 0;                 // plaintext size when the file is stored encrypted
  int32_t attribute = -1;           // the attribute word; -1 when none is set
};

// MAC5: the entry's own status (a link is reported as the link).
struct FileAttributes {
  uint32_t inode = 0, mode = 0, links = 0;
  int64_t size = 0;
  uint32_t atime = 0, mtime = 0, ctime = 0;  // low 32 bits of Unix seconds
  uint32_t uid = 0, gid = 0;
  bool IsDirectory() const { return (mode & 0170000) == 0040000; }
  bool IsLink() const { return (mode & 0170000) == 0120000; }
};

struct SizeInfo {  // G102, bytes of the volume holding the store
  int64_t free = 0, total = 0, used = 0;
};

struct StorageSize {  // MGSS, bytes as "df" reports them
  int64_t size = 0, used = 0;
};

struct DeleteOptions {
  bool silence = false;
  std::string mountLetter;  // the client's drive letter or mount point
};

struct MoveOptions {
  bool replaceExist = false;
  bool silence = false;
};

class Files {
 public:
  Files(Client& c, std::string sessionID, Process process)
      : c_(c), sessionID_(std::move(sessionID)), process_(std::move(process)) {}

  Client& client() { return c_; }
  const std::string& sessionID() const { return sessionID_; }
  const Process& process() const { return process_; }

  // O101: a handle on the path.
  lumet::Result<int64_t> OpenFile(const std::string& path, const OpenOptions& o = {});
  // C102: additionalInfo of the reply (0 on success).
  lumet::Result<int16_t> CreateFile(const std::string& path, const CreateOptions& o = {});
  // C101.
  lumet::Status CreateDirectory(const std::string& dir);
  // C201 with the bytes read and written through the handle.
  lumet::Status Close(int64_t handle, int64_t readAmount = 0, int64_t writeAmount = 0);

  // R101: up to count bytes at offset; empty at the end of the file.
  lumet::Result<std::string> ReadFile(int64_t handle, int64_t offset, int32_t count);
  // As ReadFile, the bytes staying in the connection's reply buffer: valid
  // until the next call on the connection.
  lumet::Result<std::string_view> ReadFileView(int64_t handle, int64_t offset, int32_t count);
  // As ReadFile, the bytes read straight into dst, which has room for
  // count of them: the number that came, 0 at the end of the file.
  lumet::Result<size_t> ReadFileInto(int64_t handle, int64_t offset, int32_t count, char* dst);
  // RB01: the same by path, without a handle.
  lumet::Result<std::string> ReadFileBuffer(const std::string& path, int64_t offset,
                                            int32_t count);
  // W101: bytesWrote of the reply. The declared count is data's length
  // unless given (protocol tests send a mismatch on purpose).
  lumet::Result<int32_t> WriteFile(int64_t handle, int64_t offset, std::string_view data);
  lumet::Result<int32_t> WriteFile(int64_t handle, int64_t offset, std::string_view data,
                                   int32_t declaredCount);

  // W101 and R101 with several requests in flight: each Post sends a
  // request without waiting, each Receive takes the reply of the oldest one
  // posted and not yet received. A posted write's bytes may go as soon as
  // PostWrite returns; a received read's bytes stay valid until the next
  // call on the connection. An error of a Post, or a Receive error other
  // than the server's refusal, leaves the connection unusable.
  lumet::Status PostWrite(int64_t handle, int64_t offset, std::string_view data,
                          int32_t declaredCount);
  lumet::Result<int32_t> ReceiveWrite();
  lumet::Status PostRead(int64_t handle, int64_t offset, int32_t count);
  lumet::Result<std::string_view> ReceiveRead();

  // F101, F102, F103, and all matching names of a directory in one call.
  lumet::Result<Found> FindFirst(const std::string& dir, const std::string& pattern);
  lumet::Result<Found> FindNext(int32_t handle);
  lumet::Status FindClose(int32_t handle);
  lumet::Result<std::vector<std::string>> List(const std::string& dir,
                                               const std::string& pattern = "*");

  // R901, R902, R903: revision copies below the device's folder of the
  // revision root. For a directory the names are its subdirectories (with a
  // trailing "/") and each file that has copies, once; for a file, its
  // copies by their full names ("<name>.<17 digits>"). Revisions gives all
  // of them in one call.
  lumet::Result<Found> RevisionFindFirst(const std::string& dir, const std::string& pattern);
  lumet::Result<Found> RevisionFindNext(int32_t handle);
  lumet::Status RevisionFindClose(int32_t handle);
  lumet::Result<std::vector<std::string>> Revisions(const std::string& path,
                                                    const std::string& pattern = "*");
  // R904: puts the copy back at its file's path; the file's current content
  // becomes a new copy first.
  lumet::Status RestoreRevision(const std::string& copyPath);
  // R905: removes one copy, or every copy matching the pattern in the
  // path's last element.
  lumet::Status RemoveRevisions(const std::string& pathOrPattern);

  lumet::Result<FileInformation> GetFileInformation(const std::string& path);  // G101
  lumet::Result<FileAttributes> GetFileAttributes(const std::string& path);    // MAC5

  lumet::Status Delete(const std::string& path, const DeleteOptions& o = {});  // D101
  lumet::Status Move(const std::string& oldPath, const std::string& newPath,
                     const MoveOptions& o = {});  // M101

  // S103: cuts the file to size bytes or extends it with zero bytes.
  lumet::Status SetEndOfFile(const std::string& path, int64_t size);
  // TRCT: the same, and growth must pass the server's storage gate.
  lumet::Status Truncate(const std::string& path, int64_t size);
  // HL01: a second name dst for the file at src (which must exist; dst must
  // not).
  lumet::Status HardLink(const std::string& src, const std::string& dst);
  // SL01: a symbolic link at linkPath whose target text is stored as given.
  lumet::Status SymLink(const std::string& target, const std::string& linkPath);
  // RL01: the target text of the link at path (at most 1023 bytes).
  lumet::Result<std::string> ReadSymLink(const std::string& path);

  lumet::Result<SizeInfo> GetSizeInfo(const std::string& dir = "");  // G102
  lumet::Result<StorageSize> GetStorageSize();                        // MGSS

 private:
  lumet::Result<Reply> Call(std::string_view code, const Request& req);
  Request ReadRequest(int64_t handle, int64_t offset, int32_t count) const;
  lumet::Result<Found> First(std::string_view code, const std::string& dir,
                             const std::string& pattern);
  lumet::Result<Found> Next(std::string_view code, int32_t handle);
  lumet::Result<std::vector<std::string>> AllNames(std::string_view first, std::string_view next,
                                                   const std::string& dir,
                                                   const std::string& pattern);

  Client& c_;
  std::string sessionID_;
  Process process_;
};

// Whole-file transfers in kChunk requests, kTransfersInFlight of them in
// flight so that the local reads or writes overlap the server's work; the
// server takes a connection's requests in order, so the writes land in
// order. progress (optional) is told the bytes moved so far and the total
// (-1 when unknown).
using Progress = std::function<void(int64_t done, int64_t total)>;

// Writes everything readable from fd to remotePath. The bytes go to a
// temporary file beside the target (a name beginning with ".") through
// O101/W101/C201, which then replaces the target in one move, so an
// interrupted upload never leaves a half-written or stale-tailed target.
lumet::Status PutFile(Files& f, int fd, const std::string& remotePath, int64_t sizeHint = -1,
                      const Progress& progress = nullptr);
// Reads remotePath to its end (R101 until an empty reply) into fd; answers
// the bytes written.
lumet::Result<int64_t> GetFile(Files& f, const std::string& remotePath, int fd,
                               const Progress& progress = nullptr);

// The client-path helpers the transfers use: the parent ("" for a top-level
// name) and the last element.
std::string ParentOf(const std::string& path);
std::string BaseOf(const std::string& path);

}  // namespace orvo::client
