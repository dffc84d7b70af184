// Open, create and close over real sockets: the rule table per process kind,
// silent opens, created-file marks, the add-only guard, session checks and
// confinement of every path these transactions take.
#include <sys/stat.h>

#include "orvoserver/fileops.h"
#include "orvoserver/files_rw_testing.h"

namespace orvo {
namespace {

using testing::Answer;
using testing::kAo;
using testing::kNone;
using testing::kRw;
using testing::kRwv;
using testing::OpenArgs;
using testing::Proc;
namespace fs = std::filesystem;

// Builds the expected refusal texts from SP, because the replies name the server path and not the
// path the client sent.
class OpenCreateClose : public testing::FilesRW {
 protected:
  std::string NotAllowed(const std::string& clientPath) {
    return "Create a file(directory) '" + SP(clientPath) +
           "' has been failed because of access not allow app";
  }
  // Expected when the rule or the add-only guard forbids the write, even if the handle itself was
  // opened read-write.
  std::string WriteRefused(const std::string& clientPath) {
    return "write a file(directory) '" + SP(clientPath) +
           "' has been failed because of access not allow app";
  }
  // Expected when an add-only process writes through a handle that was opened without write
  // access. A process without a rule gets the WriteRefused text on such a handle.
  std::string Relogin(const std::string& clientPath) {
    return "Write failed: The file '" + SP(clientPath) +
           "'. Maybe the client lost the session ID, it's required relogin";
  }
  // The access mode is a field and not a single bit, so it is masked out before comparing. A
  // handle opened with O_RDWR and O_CREAT together still counts as read-write.
  static bool RDWR(const fileHandleInfo& h) { return (h.flag & O_ACCMODE) == O_RDWR; }
};

// Takes each process kind through the same steps: read by path, open an existing file, create
// through O101, then C102 and C101. File names carry the kind, so the rows do not meet each
// other's files.
TEST_F(OpenCreateClose, RuleTablePerProcessKind) {
  const std::string content = "real content here";
  struct Row {
    Proc p;
    std::string mode;  // stored in the handle
    bool real;         // reads see the bytes
    bool writes;       // may write a file it made
    bool creates;      // C102 and C101 pass
  };
  const Row rows[] = {
      {kRw, "rw", true, true, true},
      {kRwv, "rwv", true, true, true},
      {kAo, "ao", false, true, true},
      {kNone, "", false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.p.kind);
    const std::string old = "/docs/old-" + row.p.kind + ".txt";
    Put(old, content);
    // Cut to the length of the real content, 17 bytes here: a process that may not see the file
    // still learns its true size, but gets notice text in place of the bytes.
    const std::string placeholder = kFakeNotice.substr(0, content.size());

    Answer rb = RB01(old, row.p, 0, 100);
    EXPECT_TRUE(rb.ok) << rb.text;
    EXPECT_EQ(rb.bytes, row.real ? content : placeholder);
    // 100 bytes were asked for, and the count is the 17 that the file holds, for real and
    // placeholder content alike.
    EXPECT_EQ(rb.count, static_cast<int32_t>(content.size()));

    // An existing file it did not create.
    Answer o = O101(old, row.p, {.existOnly = true});
    ASSERT_TRUE(o.ok) << o.text;
    EXPECT_EQ(Handle(o.handle).appMode, row.mode);
    // A plain open asks for O_RDWR whatever the rule says, so this holds for the add-only and the
    // unlisted process too. Their writes are stopped later, in W101.
    EXPECT_TRUE(RDWR(Handle(o.handle)));
    Answer r = R101(o.handle, 0, 100);
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.bytes, row.real ? content : placeholder);
    Answer w = W101(o.handle, 0, "X");
    if (row.real) {
      EXPECT_TRUE(w.ok) << w.text;
      EXPECT_EQ(w.count, 1);
      // A write at offset 0 replaces one byte and does not truncate, so the rest of the content
      // must still be there.
      EXPECT_EQ(Slurp(SP(old)), "X" + content.substr(1));
    } else {
      EXPECT_EQ(w.text, WriteRefused(old));
      EXPECT_EQ(Slurp(SP(old)), content);
    }
    EXPECT_TRUE(C201(o.handle).ok);

    // A new file through O101: every process gets a handle.
    const std::string fresh = "/docs/new-" + row.p.kind + ".txt";
    // Without existOnly the open carries O_CREAT, and O101 does not refuse creation for lack of a
    // rule. The rule shows up in the write that follows.
    Answer n = O101(fresh, row.p);
    ASSERT_TRUE(n.ok) << n.text;
    EXPECT_TRUE(fs::is_regular_file(SP(fresh)));
    w = W101(n.handle, 0, "fresh");
    EXPECT_EQ(w.ok, row.writes) << w.text;
    if (!row.writes) {
      EXPECT_EQ(w.text, WriteRefused(fresh));
    }
    r = R101(n.handle, 0, 100);
    EXPECT_TRUE(r.ok) << r.text;
    // Three outcomes: full access reads back "fresh", add-only reads the first 5 characters of the
    // notice because its write made the file 5 bytes long, and the unlisted process reads nothing
    // because its write was refused and the file stayed empty.
    EXPECT_EQ(r.bytes, row.real ? "fresh" : row.writes ? kFakeNotice.substr(0, 5) : "");
    EXPECT_TRUE(C201(n.handle).ok);

    const std::string made = "/docs/c-" + row.p.kind + ".txt";
    Answer c2 = C102(made, row.p);
    EXPECT_EQ(c2.ok, row.creates) << c2.text;
    // -1 stands for a refusal by rule. An unknown session gives -2, which a later test checks.
    EXPECT_EQ(c2.info, row.creates ? 0 : -1);
    EXPECT_EQ(fs::exists(SP(made)), row.creates);
    if (!row.creates) {
      EXPECT_EQ(c2.text, NotAllowed(made));
    }

    const std::string dir = "/docs/d-" + row.p.kind;
    Answer c1 = C101(dir, row.p);
    EXPECT_EQ(c1.ok, row.creates) << c1.text;
    EXPECT_EQ(fs::is_directory(SP(dir)), row.creates);
    // The session's mark must exist exactly when the directory was made, so a refused C101 may not
    // leave one behind.
    EXPECT_EQ(Created(dir), row.creates);
    if (!row.creates) {
      EXPECT_EQ(c1.text, NotAllowed(dir));
    }
  }
}

// A silent open gets write access from the rule, from a created-file mark, or, for add-only, from
// the file being empty. The rows try these grounds separately.
TEST_F(OpenCreateClose, SilentOpens) {
  Put("/s/full.txt", "abc");
  Put("/s/empty.txt", "");
  ASSERT_TRUE(C102("/s/mine.txt", kRw).ok);  // created by the session, handle not closed
  // Put changes the content behind the server's back and leaves the mark alone, so mine.txt is
  // both created by the session and not empty.
  Put("/s/mine.txt", "xyz");
  struct Case {
    const char* name;
    Proc p;
    std::string file;
    bool rdwr;
    std::string writeText;  // empty: the write succeeds
    std::string openText;   // empty: the open succeeds
  };
  // The order matters. The first row turns "abc" into "Wbc", so full.txt still has content for the
  // add-only row. The stranger's refused open leaves the mark on mine.txt in place, and the last
  // row is the one whose close drops it.
  const Case cases[] = {
      {"rw on a file it did not create", kRw, "/s/full.txt", true, "", ""},
      {"stranger on a file it did not create", kNone, "/s/full.txt", false, "refused", ""},
      {"stranger on a created file", kNone, "/s/mine.txt", true, "",
       "Can't open the file as a read-write mode"},
      {"add-only on an empty file", kAo, "/s/empty.txt", true, "", ""},
      {"add-only on content", kAo, "/s/full.txt", false, "relogin", ""},
      {"add-only on a created file", kAo, "/s/mine.txt", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer o = O101(c.file, c.p, {.existOnly = true, .silent = true});
    // A refused open returns no handle, so the checks on access and writing are skipped and rdwr
    // is not looked at for that row.
    if (!c.openText.empty()) {
      EXPECT_EQ(o.text, c.openText);
      continue;
    }
    ASSERT_TRUE(o.ok) << o.text;
    EXPECT_EQ(RDWR(Handle(o.handle)), c.rdwr);
    Answer w = W101(o.handle, 0, "W");
    if (c.writeText.empty())
      EXPECT_TRUE(w.ok) << w.text;
    else
      EXPECT_EQ(w.text, c.writeText == "refused" ? WriteRefused(c.file) : Relogin(c.file));
    EXPECT_TRUE(C201(o.handle).ok);
  }
  // A read-only open asks for no write access, whoever asks.
  Answer ro = O101("/s/mine.txt", kNone, {.readonly = true, .existOnly = true});
  // The readonly flag alone keeps O_RDWR out here, because this process has no rule that would add
  // it back.
  EXPECT_FALSE(RDWR(Handle(ro.handle)));
}

// The mark is what turns this open away: in the rule table the same process opens an unmarked file
// read-write and is stopped only when it writes.
TEST_F(OpenCreateClose, ReadWriteOpenOfACreatedFileByAStranger) {
  ASSERT_TRUE(C102("/mine.txt", kRw).ok);
  Answer o = O101("/mine.txt", kNone, {.existOnly = true});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, "Can't open the file as a read-write mode");
  // Add-only is exempt from that refusal, since a process of this kind may go on writing a file
  // that its session created.
  EXPECT_TRUE(O101("/mine.txt", kAo, {.existOnly = true}).ok);
  // A read-only request does not ask for O_RDWR, so the condition for the refusal is not met.
  EXPECT_TRUE(O101("/mine.txt", kNone, {.readonly = true, .existOnly = true}).ok);
}

// The guard is decided at open time from three facts: whether the session holds a mark for the
// path, whether the file existed, and whether it had content.
TEST_F(OpenCreateClose, AddOnlyKeepsExistingContent) {
  const std::string content = "precious bytes";
  Put("/ao/full.txt", content);
  Put("/ao/empty.txt", "");

  // A plain open of content it did not create: writable handle, writes refused.
  Answer o = O101("/ao/full.txt", kAo, {.existOnly = true});
  ASSERT_TRUE(o.ok);
  // Write access on the handle is not the guard. The handle also records that it was opened on
  // foreign content, and W101 refuses because of that.
  EXPECT_TRUE(RDWR(Handle(o.handle)));
  EXPECT_EQ(W101(o.handle, 0, "edited placeholder").text, WriteRefused("/ao/full.txt"));
  EXPECT_EQ(Slurp(SP("/ao/full.txt")), content);
  // An open-or-create of that file does not make it the session's own.
  Answer oc = O101("/ao/full.txt", kAo, {.silent = true});
  ASSERT_TRUE(oc.ok);
  // Had the open marked the existing file, the next add-only open would treat it as the session's
  // own and let the write through.
  EXPECT_FALSE(Created("/ao/full.txt"));
  EXPECT_EQ(W101(O101("/ao/full.txt", kAo).handle, 0, "x").text, WriteRefused("/ao/full.txt"));
  EXPECT_EQ(Slurp(SP("/ao/full.txt")), content);

  // An empty file and a new file take writes, through the whole handle life.
  Answer e = O101("/ao/empty.txt", kAo, {.existOnly = true});
  EXPECT_TRUE(W101(e.handle, 0, "first").ok);
  // The file has content by now, but the handle was opened while it was empty and that finding
  // stays with it. Offset 5 is the end of "first", which gives "first second".
  EXPECT_TRUE(W101(e.handle, 5, " second").ok);
  EXPECT_EQ(Slurp(SP("/ao/empty.txt")), "first second");
  Answer n = O101("/ao/new.txt", kAo);
  EXPECT_TRUE(W101(n.handle, 0, "one").ok);
  EXPECT_TRUE(W101(n.handle, 3, "two").ok);
  EXPECT_TRUE(C201(n.handle).ok);
  // Closed, its mark is gone: now it is content like any other.
  EXPECT_EQ(W101(O101("/ao/new.txt", kAo, {.existOnly = true}).handle, 0, "x").text,
            WriteRefused("/ao/new.txt"));
  // A silent create keeps its mark for the session, so it stays writable.
  Answer sc = O101("/ao/kept.txt", kAo, {.silent = true});
  // Silent creation registers the mark as one that a close does not remove, unlike the plain
  // creation of new.txt above.
  EXPECT_TRUE(W101(sc.handle, 0, "kept").ok);
  EXPECT_TRUE(C201(sc.handle).ok);
  Answer again = O101("/ao/kept.txt", kAo, {.existOnly = true});
  // The file is 4 bytes long when reopened, so the mark alone keeps it from counting as foreign
  // content. Offset 4 appends after "kept".
  EXPECT_TRUE(W101(again.handle, 4, "+").ok);
  EXPECT_EQ(Slurp(SP("/ao/kept.txt")), "kept+");

  // Full access is not touched by the guard.
  EXPECT_TRUE(W101(O101("/ao/full.txt", kRw, {.existOnly = true}).handle, 0, "P").ok);
}

// Follows the marks through creating, opening and closing. They decide what silent requests and
// add-only writes may touch, so an existing file must not gain one by being opened.
TEST_F(OpenCreateClose, CreatedFileMarks) {
  Put("/m/old.txt", "old");
  Answer n = O101("/m/new.txt", kRw);
  EXPECT_TRUE(Created("/m/new.txt"));
  EXPECT_TRUE(C201(n.handle).ok);
  // The entry was created by a plain open, so its mark ends with the handle. The silent one below
  // outlives its close.
  EXPECT_FALSE(Created("/m/new.txt"));

  Answer s = O101("/m/silent.txt", kRw, {.silent = true});
  EXPECT_TRUE(C201(s.handle).ok);
  EXPECT_TRUE(Created("/m/silent.txt"));

  EXPECT_TRUE(O101("/m/old.txt", kRw).ok);  // open-or-create of an existing file
  EXPECT_FALSE(Created("/m/old.txt"));
  EXPECT_TRUE(O101("/m/old.txt", kRw, {.existOnly = true}).ok);
  EXPECT_FALSE(Created("/m/old.txt"));

  EXPECT_TRUE(C102("/m/c.txt", kRw).ok);
  EXPECT_TRUE(Created("/m/c.txt"));
  // C102 on a file that already exists succeeds without creating anything, and so may not claim
  // the file for the session.
  EXPECT_TRUE(C102("/m/old.txt", kRw).ok);
  EXPECT_FALSE(Created("/m/old.txt"));
  Answer cd = C102("/m/cdir", kRw, false, true);
  EXPECT_TRUE(cd.ok);
  EXPECT_TRUE(fs::is_directory(SP("/m/cdir")));
  // A directory made through C102 gets no mark, whereas C101 registers the one it makes, as the
  // check on /m/d shows.
  EXPECT_FALSE(Created("/m/cdir"));
  EXPECT_EQ(C102("/m/cdir", kRw, false, true).info, 0);  // existing directory: still success

  EXPECT_TRUE(C101("/m/d", kRw).ok);
  auto rec = f.server.hq.hqGetCreatedFile(sid, SP("/m/d"));
  ASSERT_TRUE(rec.has_value());
  // The mark on a C101 directory is the lasting kind, so closing a handle on the directory is not
  // meant to end it.
  EXPECT_FALSE(rec->removeWhenClose);
  // Closing a handle on the created file (removeWhenClose) drops its mark.
  Answer h = O101("/m/c.txt", kRw, {.existOnly = true});
  EXPECT_TRUE(C201(h.handle).ok);
  EXPECT_FALSE(Created("/m/c.txt"));
}

// The exact texts are compared because clients receive them as they stand, including the system's
// own error wording where a reply passes it on.
TEST_F(OpenCreateClose, RefusalsAndOddRequests) {
  Put("/f.txt", "f");
  fs::create_directories(SP("/adir"));
  struct Case {
    const char* name;
    // A deferred call, so that requests run one by one in the loop and not while the table is
    // being built.
    std::function<Answer()> call;
    std::string text;
  };
  // With the directory flag but without existOnly, O101 still asks to create, which fails on a
  // directory that exists and is reported as a failed creation. Closing an unknown handle, by
  // contrast, counts as success.
  const Case cases[] = {
      {"O101 empty path", [&] { return O101("", kRw); }, "Invalid Request"},
      {"O101 unknown session", [&] { return O101("/f.txt", kRw, {}, nullptr, "999"); },
       "Invalid session ID, sid=999"},
      {"O101 directory flag on an existing directory",
       [&] { return O101("/adir", kRw, {.directory = true}); },
       "Create a directory '" + SP("/adir") + "' has been failed"},
      {"O101 create below a missing folder", [&] { return O101("/nope/x.txt", kRw); },
       "Create a file '" + SP("/nope/x.txt") + "' has been failed"},
      {"C102 empty path", [&] { return C102("", kRw); }, "Invalid Request"},
      {"C102 unknown session", [&] { return C102("/g.txt", kRw, false, false, "999"); },
       "Create the file '" + SP("/g.txt") +
           "' has been failed because couldn't found the session ID"},
      {"C101 empty path", [&] { return C101("", kRw); }, "Invalid Request"},
      {"C101 on a file", [&] { return C101("/f.txt", kRw); },
       "Can't create a directory '" + SP("/f.txt") + "', it's exists already"},
      {"C101 below a missing folder", [&] { return C101("/nope/d", kRw); },
       "Failed to creating the directory '" + SP("/nope/d") +
           "'. error: No such file or directory"},
      {"C101 unknown session", [&] { return C101("/d2", kRw, "999"); },
       "Created the directory '" + SP("/d2") +
           "' has been failed because couldn't found the session ID"},
      {"C201 unknown handle", [&] { return C201(424242); }, "success"},
  };
  for (const auto& c : cases) {
    Answer a = c.call();
    EXPECT_EQ(a.text, c.text) << c.name;
    EXPECT_EQ(a.ok, c.text == "success") << c.name;
  }
  EXPECT_EQ(C102("/g.txt", kRw, false, false, "999").info, -2);
  // C102 finds the unknown session before it touches the disk, so no file appears. C101 makes the
  // directory first and fails afterwards, which is why /d2 exists.
  EXPECT_FALSE(fs::exists(SP("/g.txt")));
  EXPECT_TRUE(fs::is_directory(SP("/d2")));  // made before the registration failed

  // existOnly on a missing path opens nothing and leaves no handle behind
  // (the number it drew stays used).
  const int64_t first = O101("/f.txt", kRw, {.existOnly = true}).handle;
  // The first two paths fail because something is missing, the third because a regular file is
  // used as a folder. O101 gives both kinds of failure the same answer.
  for (const char* missing : {"/missing.txt", "/nope/x.txt", "/f.txt/below"}) {
    Answer o = O101(missing, kRw, {.existOnly = true});
    EXPECT_FALSE(o.ok) << missing;
    EXPECT_EQ(o.text, "file not exists") << missing;
    EXPECT_FALSE(fs::exists(SP(missing))) << missing;
  }
  const int64_t last = O101("/f.txt", kRw, {.existOnly = true}).handle;
  // The number is reserved before the file is opened. The three refused opens use up first + 1 to
  // first + 3, so the next good one gets first + 4.
  EXPECT_EQ(last, first + 4);
  for (int64_t h = first + 1; h < last; ++h)
    EXPECT_FALSE(f.server.hq.hqGetFileHandle(sid, h).has_value()) << h;
  // A directory opened read-write still gets its handle, as before.
  EXPECT_TRUE(O101("/adir", kRw, {.existOnly = true, .directory = true}).ok);
  // C102 with existOnly on a missing path: only logged.
  Answer c = C102("/missing.txt", kRw, true);
  EXPECT_TRUE(c.ok);
  EXPECT_FALSE(fs::exists(SP("/missing.txt")));
}

// Fred has a valid login of his own and sends erin's session ID along with her handle number.
// Knowing both must not be enough to read, write or close her file.
TEST_F(OpenCreateClose, SessionsOfOthersAreNotReachable) {
  auto& db = f.db->db();
  int64_t fred = testing::AddUser(db, "fred", "fred-pw");
  int64_t fredDevice = testing::AddDevice(db, "127.0.0.2", "ff-00-00-00-00-02");
  testing::AllowDevice(db, fred, fredDevice);
  auto other = Connect();
  client::LoginOptions o = Erin();
  o.user = "fred";
  o.password = "fred-pw";
  o.mac = "ff-00-00-00-00-02";
  ASSERT_TRUE(client::LoginAndRegister(*other, o).ok());

  Put("/secret.txt", "erin's");
  Answer h = O101("/secret.txt", kRw, {.existOnly = true});
  ASSERT_TRUE(h.ok);
  // Opening checks that the session belongs to the user of the connection, so it fails before any
  // path is looked at.
  EXPECT_EQ(O101("/x.txt", kRw, {}, other.get(), sid).text, "user ID mismatch");
  Answer r = R101(h.handle, 0, 10, other.get(), sid);
  EXPECT_EQ(r.text, "The file handle is invalid");
  // Assembled by hand so that it goes out on fred's connection while carrying erin's session ID.
  // The closing 6 is the byte length of "fred's".
  auto w = other->Call("W101", client::Request()
                                   .Int64(h.handle)
                                   .Text(sid)
                                   .Int32(0)
                                   .Int32(0)
                                   .Bytes("fred's")
                                   .Text("")
                                   .Text("")
                                   .Int32(6));
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->ResultText(), "The file handle is invalid");
  auto cl = other->Call(
      "C201",
      client::Request().Int64(h.handle).Int32(0).Int32(0).Int32(0).Int32(0).Text(sid).Int(0).Text(
          ""));
  ASSERT_TRUE(cl.ok());
  // Closing reports success even for a handle that the caller cannot reach, so this reply proves
  // nothing. The lookup that follows shows that erin's handle survived.
  EXPECT_TRUE(cl->Result());
  EXPECT_EQ(Handle(h.handle).path, SP("/secret.txt"));  // still open for erin
  EXPECT_EQ(Slurp(SP("/secret.txt")), "erin's");
}

// The counter steps before a number is handed out: from 2147483645 the first handle is 2147483646,
// and the next one starts again at 1. Neither 2147483647 nor 0 is given out, so numbers stay
// positive in 32 bits.
TEST_F(OpenCreateClose, HandleNumbersWrapAround) {
  f.server.hq.setHandleCounterForTest(2147483645);
  EXPECT_EQ(O101("/a.txt", kRw).handle, 2147483646);
  EXPECT_EQ(O101("/b.txt", kRw).handle, 1);
  EXPECT_EQ(O101("/c.txt", kRw).handle, 2);
}

// Tries to leave the device folder in two ways, with ".." in the path and through links planted
// inside the folder, against each transaction here that takes a path.
TEST_F(OpenCreateClose, PathsStayInTheDeviceFolder) {
  const fs::path outside = root / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "x") << "secret";
  // Another device's folder beside this one. A path that climbs just one level would reach it
  // without leaving the shared parent T1.
  const fs::path neighbour = root / "T1" / "127.0.0.9_99-99-99-99-99-99";
  fs::create_directories(neighbour);
  std::ofstream(neighbour / "x") << "theirs";
  fs::create_symlink(outside, dev / "out");
  fs::create_symlink("../127.0.0.9_99-99-99-99-99-99", dev / "other");
  // Records names and contents of what lies outside the device folder, so that a file created,
  // changed or removed there shows up as a difference. Entries below dev are left out because the
  // test changes them itself.
  auto snapshot = [&] {
    std::string s;
    for (auto& e : fs::recursive_directory_iterator(root)) {
      if (e.path().string().rfind(dev.string(), 0) == 0) continue;
      s += e.path().string() + "=" + (e.is_regular_file() ? Slurp(e.path()) : "") + "\n";
    }
    return s;
  };
  const std::string before = snapshot();

  // Covers existing targets such as "/out/x" as well as new names such as "/other/new.txt", since
  // a create could escape where a read finds nothing. "a/../../x" climbs out only after the first
  // ".." has cancelled a.
  const std::string paths[] = {"../x", "a/../../x", "/../x",          "/out/x",
                               "/out", "/other/x",  "/other/new.txt", "/out/new/deeper"};
  struct Tx {
    const char* name;
    std::function<Answer(const std::string&)> call;
  };
  const Tx txs[] = {
      {"O101 open", [&](const std::string& p) { return O101(p, kRw, {.existOnly = true}); }},
      {"O101 create", [&](const std::string& p) { return O101(p, kRw); }},
      {"C102 file", [&](const std::string& p) { return C102(p, kRw); }},
      {"C102 directory", [&](const std::string& p) { return C102(p, kRw, false, true); }},
      {"C101", [&](const std::string& p) { return C101(p, kRw); }},
      {"RB01", [&](const std::string& p) { return RB01(p, kRw, 0, 100); }},
  };
  for (const auto& tx : txs)
    for (const auto& p : paths) {
      Answer a = tx.call(p);
      EXPECT_FALSE(a.ok) << tx.name << " " << p;
      // One text for all 48 combinations, so the answer does not tell a client whether anything
      // exists at the outside path.
      EXPECT_EQ(a.text, "Invalid request") << tx.name << " " << p;
      EXPECT_TRUE(a.bytes.empty()) << tx.name << " " << p;
    }
  EXPECT_EQ(snapshot(), before);

  // A link put on the way after the open does not lead reads or writes out.
  Put("/sub/x", "inside");
  Answer h = O101("/sub/x", kRw, {.existOnly = true});
  ASSERT_TRUE(h.ok);
  // The handle keeps a path that later reads and writes open again, so a folder swapped for a link
  // after the open is followed anew. outside also holds an x, so an escape would return "secret"
  // and not merely fail.
  fs::rename(dev / "sub", dev / "sub.moved");
  fs::create_symlink(outside, dev / "sub");
  EXPECT_EQ(R101(h.handle, 0, 10).text, "Invalid request");
  EXPECT_EQ(W101(h.handle, 0, "owned").text, "Invalid request");
  EXPECT_EQ(snapshot(), before);

  // Absolute client paths and "." stay below the device folder.
  EXPECT_EQ(O101("/etc/passwd", kRw, {.existOnly = true}).text, "file not exists");
  EXPECT_EQ(RB01("/etc/passwd", kRw, 0, 10).text, "file not exists");
  // "/etc" is taken relative to the device folder, so a new directory is created there and the
  // system's own one is not involved.
  EXPECT_TRUE(C101("/etc", kRw).ok);
  EXPECT_TRUE(fs::is_directory(SP("/etc")));
  // "a/.." is the device folder itself, which lies within bounds. The request therefore passes the
  // path check and fails at reading, because a directory has no bytes to read.
  EXPECT_EQ(RB01("a/..", kRw, 0, 10).text,
            "Read failed: '" + dev.string() + "' can't read any bytes more. error: Is a directory");
}

// A second device of the same user behind the same address has a device
// folder of its own: the handles of the first device's session are not
// honoured on its connections, even with that session's ID.
TEST_F(OpenCreateClose, HandlesOfAnotherDeviceAreNotHonoured) {
  auto& db = f.db->db();
  const char* kSecondMac = "ee-00-00-00-00-02";
  // Same address as the first device and a different MAC, so the address alone cannot tell the two
  // apart.
  int64_t second = testing::AddDevice(db, "127.0.0.2", kSecondMac);
  testing::AllowDevice(db, user, second);
  // Gives the process full access on the second device as well, so the refusals below cannot be
  // put down to a missing rule.
  testing::AddRule(db, second, kRw.name, kRw.hash, "/", "rw");
  auto other = Connect();
  client::LoginOptions o = Erin();
  o.mac = kSecondMac;
  auto otherSid = client::LoginAndRegister(*other, o);
  ASSERT_TRUE(otherSid.ok()) << otherSid.message();

  Put("/mine.txt", "first device");
  Answer h = O101("/mine.txt", kRw, {.existOnly = true});
  ASSERT_TRUE(h.ok) << h.text;
  // Tries the first device's session ID and then the second device's own. The handle must be out
  // of reach with either one.
  for (const std::string& session : {sid, *otherSid}) {
    EXPECT_EQ(R101(h.handle, 0, 20, other.get(), session).text, "The file handle is invalid");
    auto w = other->Call("W101", client::Request()
                                     .Int64(h.handle)
                                     .Text(session)
                                     .Int32(0)
                                     .Int32(0)
                                     .Bytes("second")
                                     .Text("")
                                     .Text("")
                                     .Int32(6));
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->ResultText(), "The file handle is invalid");
    auto cl = other->Call("C201", client::Request()
                                      .Int64(h.handle)
                                      .Int32(0)
                                      .Int32(0)
                                      .Int32(0)
                                      .Int32(0)
                                      .Text(session)
                                      .Int(0)
                                      .Text(""));
    ASSERT_TRUE(cl.ok());
    // As with an unknown handle, the close is answered with success, and the checks after the loop
    // confirm that it had no effect.
    EXPECT_TRUE(cl->Result());
  }
  EXPECT_EQ(Slurp(SP("/mine.txt")), "first device");
  EXPECT_EQ(Handle(h.handle).path, SP("/mine.txt"));  // still open for the first device

  // Another connection of the first device uses it as before.
  auto again = Connect();
  ASSERT_TRUE(client::LoginAndRegister(*again, Erin()).ok());
  // The connection is new but comes from the same device, so a handle is not bound to the
  // connection that opened it.
  Answer r = R101(h.handle, 0, 20, again.get());
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.bytes, "first device");
}

}  // namespace
}  // namespace orvo
