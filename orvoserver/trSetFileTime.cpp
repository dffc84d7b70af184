/*
 * Sets a file's access and modification times from calendar fields in the server's local time
 * zone. The path is mapped and then followed to its target by a stat, whose modification time is
 * the default for both values. LocalDate converts each date whose year is not 0, and one Utimens
 * call writes the pair.
 */
#include <ctime>

#include "orvoserver/fileinfo.h"
#include "orvoserver/pathmap.h"
#include "orvoserver/transactions.h"

namespace orvo {

namespace {

// S102: access and modification times from local calendar fields; a year of
// 0 keeps (or, for the access time, takes) the current modification time.
// The create fields have no counterpart here.
class trSetFileTime : public sessionbase {
 public:
  varText path;
  varInt createYear, createMonth, createDay, createHour, createMinute, createSecond;
  varInt lastAccessYear, lastAccessMonth, lastAccessDay, lastAccessHour, lastAccessMinute,
      lastAccessSecond;
  varInt lastWriteYear, lastWriteMonth, lastWriteDay, lastWriteHour, lastWriteMinute,
      lastWriteSecond;

  void setVars() override {
    request(path, createYear, createMonth, createDay, createHour, createMinute, createSecond,
            lastAccessYear, lastAccessMonth, lastAccessDay, lastAccessHour, lastAccessMinute,
            lastAccessSecond, lastWriteYear, lastWriteMonth, lastWriteDay, lastWriteHour,
            lastWriteMinute, lastWriteSecond);
    reply();
  }

  bool process(session& s) override {
    if (path.v.empty()) return fail(s, kInvalidRequest);
    auto p = ServerPath(path.v, s);
    if (!p.ok()) return fail(s, kInvalidRequest);
    const std::string& sp = p->path;
    auto st = beneath::Stat(p->folder, p->rel, beneath::Follow::Yes);
    if (!st.ok()) return failWarn(s, "The path '{}' doesn't exists", sp);

    // Both defaults are taken before a new write time is applied. With access year 0 and write
    // year 2024, the access time becomes the old modification time, nanoseconds included, not the
    // 2024 date.
    timespec mtime = st->st_mtim;
    timespec atime = mtime;
    if (lastWriteYear.v != 0)
      mtime = LocalDate(lastWriteYear, lastWriteMonth, lastWriteDay, lastWriteHour,
                        lastWriteMinute, lastWriteSecond);
    if (lastAccessYear.v != 0)
      atime = LocalDate(lastAccessYear, lastAccessMonth, lastAccessDay, lastAccessHour,
                        lastAccessMinute, lastAccessSecond);
    // Access comes first, as utimensat orders the pair; swapped entries would exchange the times
    // without an error.
    timespec ts[2] = {atime, mtime};
    if (auto set = beneath::Utimens(p->folder, p->rel, ts, beneath::Follow::Yes); !set.ok())
      return failWarn(s, "Can't change the file '{}' time in this moment. error: {}", sp,
                      OsError("chtimes", sp, set.errnum()));
    return succeed();
  }

 private:
  // Out-of-range fields roll over as the calendar does (month 13 is January
  // of the next year).
  static timespec LocalDate(const varInt& year, const varInt& month, const varInt& day,
                            const varInt& hour, const varInt& minute, const varInt& second) {
    struct tm tm {};
    // struct tm counts years from 1900 and months from 0, so 2024, 2, 29 becomes 124, 1, 29.
    tm.tm_year = year.v - 1900;
    tm.tm_mon = month.v - 1;
    tm.tm_mday = day.v;
    tm.tm_hour = hour.v;
    tm.tm_min = minute.v;
    tm.tm_sec = second.v;
    // A negative value lets mktime work out whether daylight saving applies on that date; 0 would
    // treat a summer time as standard time.
    tm.tm_isdst = -1;
    return timespec{::mktime(&tm), 0};
  }
};

}  // namespace

std::unique_ptr<tr> NewTrSetFileTime() { return std::make_unique<trSetFileTime>(); }

}  // namespace orvo
