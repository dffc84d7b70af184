/*
 * Wraps one connector handle and turns its C calls into Records, ExecResult and DbError. Connect
 * checks the port, sets the options and dials. Run takes a statement from prepare through binding
 * and execution to a full copy of the result, with BindParams feeding values in and ResultBuilder
 * taking them out. The binds hold raw pointers into ParamSlots, the caller's Args and ResultSlot,
 * so those must stay alive and unmoved while the connector uses them. Failures go through FailConn
 * or FailStmt, whose lost and executed flags let the caller decide on a retry.
 */
#include "lumet/database/conn.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "lumet/log.h"

namespace lumet::xsql {

namespace {

constexpr unsigned kBinaryCharset = 63;
constexpr unsigned long kInitialTextBuffer = 256;

// Runs the process-wide connector setup once, even when several threads open their first
// connection together; mysql_library_init itself must not run concurrently.
void LibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Decides whether the connection is beyond use. For other codes, such as a syntax error or a
// duplicate key, the session still works and the connection can go back to the pool.
bool IsLost(unsigned code) {
  switch (code) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
      return true;
    default:
      return false;
  }
}

// Gives text such as "Error 1062 (23000): Duplicate entry ...". A null state becomes the general
// HY000 and a null message an empty text.
Status ErrorText(unsigned code, const char* sqlstate, const char* message) {
  return Status::Errorf("Error {} ({}): {}", code, sqlstate ? sqlstate : "HY000",
                        message ? message : "");
}

// Fills err from the handle's last error, so it must run before another call on that handle
// replaces it. It returns false so that a caller can report and leave in one return statement.
bool FailConn(MYSQL* m, bool executed, DbError* err) {
  unsigned code = mysql_errno(m);
  err->status = ErrorText(code, mysql_sqlstate(m), mysql_error(m));
  err->lost = IsLost(code);
  err->executed = executed;
  return false;
}

// Statement errors are kept on the statement handle, so this reads from there and not from the
// connection. It must run while the statement is still open.
bool FailStmt(MYSQL_STMT* s, bool executed, DbError* err) {
  unsigned code = mysql_stmt_errno(s);
  err->status = ErrorText(code, mysql_stmt_sqlstate(s), mysql_stmt_error(s));
  err->lost = IsLost(code);
  err->executed = executed;
  return false;
}

// Breaks the time down in the process's local zone, the same zone FromMysqlTime assumes, so that a
// value written and read back means the same instant.
MYSQL_TIME ToMysqlTime(TimePoint t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  // Rounds toward the past so that the microsecond part stays within 0 to 999999. For us = -1 this
  // gives secs = -1 and a part of -1 + 1000000 = 999999; plain division would give 0 and a
  // negative part.
  int64_t secs = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  MYSQL_TIME mt{};
  mt.year = tm.tm_year + 1900;
  mt.month = tm.tm_mon + 1;
  mt.day = tm.tm_mday;
  mt.hour = tm.tm_hour;
  mt.minute = tm.tm_min;
  mt.second = tm.tm_sec;
  mt.second_part = static_cast<unsigned long>(us - secs * 1000000);
  mt.time_type = MYSQL_TIMESTAMP_DATETIME;
  return mt;
}

TimePoint FromMysqlTime(const MYSQL_TIME& mt) {
  if (mt.year == 0 && mt.month == 0 && mt.day == 0) {
    // The zero date: the earliest time there is (0001-01-01 UTC).
    return TimePoint{std::chrono::seconds(-62135596800LL)};
  }
  struct tm tm {};
  tm.tm_year = static_cast<int>(mt.year) - 1900;
  // Dates may carry a zero month or day. 2024-00-00 is read as 2024-01-01 here, where a raw zero
  // would make mktime step back into the previous year.
  tm.tm_mon = mt.month > 0 ? static_cast<int>(mt.month) - 1 : 0;
  tm.tm_mday = mt.day > 0 ? static_cast<int>(mt.day) : 1;
  tm.tm_hour = static_cast<int>(mt.hour);
  tm.tm_min = static_cast<int>(mt.minute);
  tm.tm_sec = static_cast<int>(mt.second);
  // A negative value makes mktime work out whether daylight saving time applied on that date; zero
  // would claim standard time and shift summer values.
  tm.tm_isdst = -1;
  time_t secs = mktime(&tm);
  return TimePoint{std::chrono::seconds(secs)} + std::chrono::microseconds(mt.second_part);
}

// Storage behind the parameter binds; sized once so pointers stay put.
struct ParamSlots {
  explicit ParamSlots(size_t n) : binds(n), lengths(n), ints(n), doubles(n), times(n) {}
  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lengths;
  std::vector<long long> ints;
  std::vector<double> doubles;
  std::vector<MYSQL_TIME> times;
};

// Fills one bind per argument, in placeholder order. Numbers and times are copied into the slots,
// while texts and bytes are bound in place, so both args and p must outlive the execute call. p
// must have been sized for args.size().
void BindParams(const Args& args, ParamSlots* p) {
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = p->binds[i];
    std::memset(&b, 0, sizeof b);
    const Value& v = args[i];
    switch (v.kind()) {
      case Value::Kind::Null:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Value::Kind::Int:
        p->ints[i] = v.asInt();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &p->ints[i];
        break;
      case Value::Kind::Double:
        p->doubles[i] = v.asDouble();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &p->doubles[i];
        break;
      case Value::Kind::Text:
      case Value::Kind::Bytes:
        p->lengths[i] = v.asText().size();
        // Both kinds are sent with an explicit length, so embedded NUL bytes survive. The buffer
        // type is what tells the server whether it gets characters or raw bytes.
        b.buffer_type = v.kind() == Value::Kind::Text ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
        b.buffer = const_cast<char*>(v.asText().data());
        b.buffer_length = p->lengths[i];
        b.length = &p->lengths[i];
        break;
      case Value::Kind::Time:
        p->times[i] = ToMysqlTime(v.asTime());
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &p->times[i];
        break;
    }
  }
}

// Storage behind the result binds of one result set.
struct ResultSlot {
  my_bool isNull = 0;
  my_bool error = 0;
  unsigned long length = 0;
  long long i = 0;
  double d = 0;
  MYSQL_TIME t{};
  std::string text;
};

}  // namespace

// Blob and text columns share type codes, as do binary and char ones; the character set separates
// them. MYSQL_TYPE_BLOB gives "blob" with the binary set and "text" with another. The unsigned
// prefix goes only on the integer names, so an unsigned decimal is still "decimal".
std::string TypeNameOf(int fieldType, unsigned flags, unsigned charsetnr) {
  const bool binary = charsetnr == kBinaryCharset;
  const char* uns = (flags & UNSIGNED_FLAG) ? "unsigned " : "";
  auto withSign = [&](const char* n) { return std::string(uns) + n; };
  switch (static_cast<enum_field_types>(fieldType)) {
    case MYSQL_TYPE_TINY: return withSign("tinyint");
    case MYSQL_TYPE_SHORT: return withSign("smallint");
    case MYSQL_TYPE_INT24: return withSign("mediumint");
    case MYSQL_TYPE_LONG: return withSign("int");
    case MYSQL_TYPE_LONGLONG: return withSign("bigint");
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return "decimal";
    case MYSQL_TYPE_FLOAT: return "float";
    case MYSQL_TYPE_DOUBLE: return "double";
    case MYSQL_TYPE_NULL: return "null";
    case MYSQL_TYPE_TIMESTAMP: return "timestamp";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return "date";
    case MYSQL_TYPE_TIME: return "time";
    case MYSQL_TYPE_DATETIME: return "datetime";
    case MYSQL_TYPE_YEAR: return "year";
    case MYSQL_TYPE_VARCHAR: return "varchar";
    case MYSQL_TYPE_BIT: return "bit";
    case MYSQL_TYPE_JSON: return "json";
    case MYSQL_TYPE_ENUM: return "enum";
    case MYSQL_TYPE_SET: return "set";
    case MYSQL_TYPE_TINY_BLOB: return binary ? "tinyblob" : "tinytext";
    case MYSQL_TYPE_MEDIUM_BLOB: return binary ? "mediumblob" : "mediumtext";
    case MYSQL_TYPE_LONG_BLOB: return binary ? "longblob" : "longtext";
    case MYSQL_TYPE_BLOB: return binary ? "blob" : "text";
    case MYSQL_TYPE_VAR_STRING: return binary ? "varbinary" : "varchar";
    case MYSQL_TYPE_STRING: return binary ? "binary" : "char";
    case MYSQL_TYPE_GEOMETRY: return "geometry";
    default: return "unknown";
  }
}

// Copies a stored statement result into Records.
class ResultBuilder {
 public:
  // Binds one slot per column, then lets each fetch overwrite the slots and copies them into a new
  // row. Expects an executed statement with its result stored. On failure, out may already hold
  // names and some rows.
  static bool Read(MYSQL_STMT* stmt, MYSQL_RES* meta, Records* out, DbError* err) {
    const unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    std::vector<MYSQL_BIND> binds(n);
    std::vector<ResultSlot> slots(n);
    std::vector<Column> proto;
    proto.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      const MYSQL_FIELD& f = fields[i];
      std::string type = TypeNameOf(f.type, f.flags, f.charsetnr);
      bool known = true;
      ColumnKind kind = ColumnKindFor(type, &known);
      // An unknown type is only traced; the column is still read, using the kind ColumnKindFor
      // returned.
      if (!known) Trace("Can't recognized the column type '{}', read as text", type);
      out->names_.emplace_back(f.name, f.name_length);
      out->colNames_.emplace(out->names_.back(), i);
      proto.emplace_back(kind, std::move(type));

      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      ResultSlot& s = slots[i];
      // The connector writes these three through the pointers on every fetch, which is why slots
      // is sized up front and never grows.
      b.is_null = &s.isNull;
      b.error = &s.error;
      b.length = &s.length;
      switch (kind) {
        case ColumnKind::Integer:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &s.i;
          b.is_unsigned = (f.flags & UNSIGNED_FLAG) ? 1 : 0;
          break;
        case ColumnKind::Float:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &s.d;
          break;
        case ColumnKind::Time:
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &s.t;
          break;
        case ColumnKind::Text:
          // A starting size for every text column, whatever its declared width. Longer values are
          // fetched again one by one below, so a longtext column does not need a huge buffer.
          s.text.resize(kInitialTextBuffer);
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = s.text.data();
          b.buffer_length = kInitialTextBuffer;
          break;
      }
    }
    // The typed columns are set even when no row follows, so an empty result still knows its
    // columns.
    out->cols_ = proto;
    if (n > 0 && mysql_stmt_bind_result(stmt, binds.data())) return FailStmt(stmt, true, err);

    for (;;) {
      int rc = mysql_stmt_fetch(stmt);
      if (rc == MYSQL_NO_DATA) break;
      // Only 1 is an error. MYSQL_DATA_TRUNCATED must pass through, since it is what a text longer
      // than its buffer produces.
      if (rc == 1) return FailStmt(stmt, true, err);
      std::vector<Column> row = proto;
      for (unsigned i = 0; i < n; ++i) {
        ResultSlot& s = slots[i];
        Column& c = row[i];
        // Checked before the value, because a null leaves the slot's buffer without a value for
        // this row.
        if (s.isNull) {
          c.SetNull();
          continue;
        }
        switch (c.kind()) {
          case ColumnKind::Integer: c.SetInt(s.i); break;
          case ColumnKind::Float: c.SetFloat(s.d); break;
          case ColumnKind::Time: c.SetTime(FromMysqlTime(s.t)); break;
          case ColumnKind::Text: {
            // length is the value's full size, even when less was copied. With the 256-byte
            // buffer, a 40-byte value is taken from the slot, while a 1000-byte one is fetched
            // again.
            if (s.length <= binds[i].buffer_length) {
              c.SetText(std::string(s.text.data(), s.length));
              break;
            }
            // Longer than the buffer: fetch this one value whole.
            std::string whole(s.length, '\0');
            // Works on a copy, so the column's regular bind keeps its own buffer and length for
            // the next row.
            MYSQL_BIND once = binds[i];
            unsigned long len = 0;
            once.buffer = whole.data();
            once.buffer_length = s.length;
            once.length = &len;
            if (mysql_stmt_fetch_column(stmt, &once, i, 0)) return FailStmt(stmt, true, err);
            whole.resize(std::min<unsigned long>(len, whole.size()));
            c.SetText(std::move(whole));
            break;
          }
        }
      }
      out->rows_.push_back(std::move(row));
    }
    return true;
  }
};

// Accepts ports 0 to 65535, so "70000" or a non-number fails before a handle exists. From
// mysql_init on, the handle is closed here on failure or owned by the returned Conn.
Result<std::unique_ptr<Conn>> Conn::Connect(const ConnInfo& info, const PoolOptions& opts) {
  LibraryInit();
  int64_t port = 0;
  if (!ParseInt64(info.Port, &port) || port < 0 || port > 65535)
    return Status::Errorf("invalid database port, {}", info.Port);
  MYSQL* m = mysql_init(nullptr);
  if (!m) return Status::Error("fail to init database connection, out of memory");
  unsigned timeout = static_cast<unsigned>(opts.connectTimeoutSec);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // Forces TCP; otherwise the client library would use a Unix socket for the host name "localhost"
  // and ignore the port.
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m, info.IP.c_str(), info.ID.c_str(), info.PW.c_str(),
                          info.DB.empty() ? nullptr : info.DB.c_str(),
                          static_cast<unsigned>(port), nullptr, 0)) {
    // The text is built before mysql_close, which frees the handle it is read from.
    Status s = ErrorText(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
    mysql_close(m);
    return s;
  }
  return std::unique_ptr<Conn>(new Conn(m));
}

Conn::~Conn() { mysql_close(mysql_); }

// Reports executed as false on every failure. Pool::Begin-style callers decide by lost and status
// alone and do not read that flag.
bool Conn::Simple(std::string_view sql, DbError* err) {
  if (mysql_real_query(mysql_, sql.data(), sql.size())) return FailConn(mysql_, false, err);
  return true;
}

// Errors up to binding carry executed = false, since the statement has not run; from the execute
// call on they carry true, because the server may have acted on it.
bool Conn::Run(std::string_view sql, const Args& args, Records* rows, ExecResult* res,
               DbError* err) {
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (!stmt) return FailConn(mysql_, false, err);
  // Closes the statement on every return path. FailStmt has read the error by then, as its call
  // finishes before the guard is destroyed.
  std::unique_ptr<MYSQL_STMT, my_bool (*)(MYSQL_STMT*)> guard(stmt, mysql_stmt_close);

  if (mysql_stmt_prepare(stmt, sql.data(), sql.size())) return FailStmt(stmt, false, err);
  const unsigned long want = mysql_stmt_param_count(stmt);
  // Binding fewer values than there are placeholders would make the connector read past the binds.
  // lost keeps its default, so the connection stays usable.
  if (want != args.size()) {
    err->status = Status::Errorf("sql: expected {} arguments, got {}", want, args.size());
    return false;
  }
  ParamSlots params(args.size());
  BindParams(args, &params);
  if (!args.empty() && mysql_stmt_bind_param(stmt, params.binds.data()))
    return FailStmt(stmt, false, err);
  if (mysql_stmt_execute(stmt)) return FailStmt(stmt, true, err);

  std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> meta(mysql_stmt_result_metadata(stmt),
                                                       mysql_free_result);
  // Null for statements without a result set, such as INSERT; rows is then left as the caller
  // passed it.
  if (meta) {
    // Brings the whole result to the client, so the connection is free for its next statement and
    // long texts can be fetched again from the current row.
    if (mysql_stmt_store_result(stmt)) return FailStmt(stmt, true, err);
    // Exec passes no rows; a result set is then still read to its end, so that a fetch error is
    // reported.
    Records scratch;
    if (!ResultBuilder::Read(stmt, meta.get(), rows ? rows : &scratch, err)) return false;
  }
  if (res) {
    res->rowsAffected = static_cast<int64_t>(mysql_stmt_affected_rows(stmt));
    res->lastInsertId = static_cast<int64_t>(mysql_stmt_insert_id(stmt));
  }
  return true;
}

}  // namespace lumet::xsql
