#include <sys/stat.h>

#include <ctime>

#include "orvoserver/endecfile.h"
#include "orvoserver/fileinfo.h"
#include "orvoserver/fileops.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// G101: an entry's information in the shape of the client's own file
// information record. The status follows links, so a link reports its
// target.
class trGetFileInformation : public sessionbase {
 public:
  varText path, sessionID;

  varBool directory, normal, readonly;
  varInt createYear, createMonth, createDay, createHour, createMinute, createSecond;
  varInt lastAccessYear, lastAccessMonth, lastAccessDay, lastAccessHour, lastAccessMinute,
      lastAccessSecond;
  varInt lastWriteYear, lastWriteMonth, lastWriteDay, lastWriteHour, lastWriteMinute,
      lastWriteSecond;
  varInt32 endOfFileHigh, endOfFileLow;
  varBool locked;
  varText lockOwner, clientMountedLetter;
  varBool symLink, accessFile, coauthorFile;
  varText ownerCoauthorFile;
  varBool secureDoc, secureDocAccessMode, secureDocAccessible, systemFolder, hidden;
  varInt32 attribute;

  void setVars() override {
    request(path, sessionID);
    reply(directory, normal, readonly, createYear, createMonth, createDay, createHour,
          createMinute, createSecond, lastAccessYear, lastAccessMonth, lastAccessDay,
          lastAccessHour, lastAccessMinute, lastAccessSecond, lastWriteYear, lastWriteMonth,
          lastWriteDay, lastWriteHour, lastWriteMinute, lastWriteSecond, endOfFileHigh,
          endOfFileLow, locked, lockOwner, clientMountedLetter, symLink, accessFile,
          coauthorFile, ownerCoauthorFile, secureDoc, secureDocAccessMode, secureDocAccessible,
          systemFolder, hidden, attribute);
  }

  bool process(session& s) override {
    if (path.v.empty()) {
      s.Info("trGetFileInformation isEmpty");
      return fail(s, kInvalidRequest);
    }
    auto p = ServerPath(path.v, s);
    if (!p.ok()) return fail(s, kInvalidRequest);

    const std::string& sp = p->path;
    attribute.v = getFileXAttr(*p);
    if (attribute.v < 0) s.Trace("fail to getxattr, path={}", sp);

    auto got = beneath::Stat(p->folder, p->rel, beneath::Follow::Yes);
    if (!got.ok()) {
      if (beneath::LeadsOutside(got.status())) return fail(s, kInvalidRequest);
      std::string err = OsError("stat", sp, got.status().errnum());
      s.Info("trGetFileInformation os.Stat(path) {}\n", err);
      return fail(s, "{}", err);
    }
    const struct stat& st = *got;

    directory.set(S_ISDIR(st.st_mode));
    normal.set(true);
    readonly.set(false);
    SetLocalTime(st.st_mtime, lastAccessYear, lastAccessMonth, lastAccessDay, lastAccessHour,
                 lastAccessMinute, lastAccessSecond);
    SetLocalTime(st.st_mtime, lastWriteYear, lastWriteMonth, lastWriteDay, lastWriteHour,
                 lastWriteMinute, lastWriteSecond);

    // An encrypted file reads as its plaintext whatever form is wanted (a
    // read switches it first), so that is its size.
    int64_t size = st.st_size;
    if (S_ISREG(st.st_mode)) {
      if (auto plain = encryptedSize(*p, newEndecFile(s.server()).get())) size = *plain;
    }
    endOfFileHigh.v = HighHalf(size);
    endOfFileLow.v = LowHalf(size);

    locked.set(false);
    lockOwner.v = ".";
    symLink.set(S_ISLNK(st.st_mode));
    accessFile.set(false);
    for (varBool* empty : {&coauthorFile, &secureDoc, &secureDocAccessMode, &secureDocAccessible})
      empty->v.clear();
    systemFolder.set(false);
    hidden.set(false);
    return succeed();
  }

 private:
  static void SetLocalTime(time_t t, varInt& year, varInt& month, varInt& day, varInt& hour,
                           varInt& minute, varInt& second) {
    struct tm tm {};
    ::localtime_r(&t, &tm);
    year.v = static_cast<int16_t>(tm.tm_year + 1900);
    month.v = static_cast<int16_t>(tm.tm_mon + 1);
    day.v = static_cast<int16_t>(tm.tm_mday);
    hour.v = static_cast<int16_t>(tm.tm_hour);
    minute.v = static_cast<int16_t>(tm.tm_min);
    second.v = static_cast<int16_t>(tm.tm_sec);
  }
};

}  // namespace

std::unique_ptr<tr> NewTrGetFileInformation() { return std::make_unique<trGetFileInformation>(); }

}  // namespace orvo
