/*
 * Keeps a fixed set of logged-in connections and repeats work when the server or its session goes
 * away. Start logs in the first connection, whose session becomes the shared one, then the rest in
 * parallel. Run borrows a connection, remakes it through Connect and CheckShared if its client is
 * null, calls the given function and sorts the answer by its message text. mu_ guards the free
 * list, the shared session and its generation.
 */
#include "orvofs/pool.h"

#include <thread>

#include "client/setup.h"
#include "lumet/log.h"

namespace orvo::fs {

using lumet::Status;

namespace {

bool Contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

}  // namespace

// Only a message that starts with these words counts, since rfind from position 0 looks nowhere
// else.
bool IsTransportFailure(const Status& st) {
  return !st.ok() && st.message().rfind("fail to call ", 0) == 0;
}

bool IsSessionLost(const Status& st) {
  if (st.ok()) return false;
  const std::string& m = st.message();
  return Contains(m, "login first") || Contains(m, "session timeout") ||
         Contains(m, "Invalid session ID") || Contains(m, "couldn't found the session ID");
}

Pool::Pool(Identity id, int size, std::chrono::seconds retryFor)
    : id_(std::move(id)), retryFor_(retryFor) {
  // At least one connection is made even for size 0, because Start uses all_.front(). Each Conn is
  // allocated separately, so the pointers in free_ stay valid while all_ grows.
  for (int i = 0; i < std::max(size, 1); ++i) {
    all_.push_back(std::make_unique<Conn>());
    free_.push_back(all_.back().get());
  }
}

Pool::~Pool() { std::fill(id_.login.password.begin(), id_.login.password.end(), '\0'); }

Status Pool::Connect(Conn& c, bool withPasscode) {
  // A new client is stored only after L901 succeeds, so every early return leaves c without one.
  // ownSession survives a failure, which lets a later attempt still unregister it.
  c.client.reset();
  auto cl = client::Client::Connect(id_.connect);
  if (!cl.ok()) return cl.status().Wrap("fail to call connect");
  client::Client& k = **cl;
  if (auto st = client::GenerateSecurityKey(k); !st.ok()) return st.Wrap("fail to call GSK1");
  auto l = client::Login(k, id_.login);
  if (!l.ok()) return l.status().Wrap("fail to call L100");
  if (!l->result) return Status::Errorf("login refused, {}", l->resultText);
  if (withPasscode && !id_.passcode.empty()) {
    auto t = client::TOTPAuth(k, id_.passcode);
    if (!t.ok()) return t.status().Wrap("fail to call TA01");
    // L100 has already succeeded here, so a refused passcode logs the user out before the error is
    // reported.
    if (!t->Result()) {
      (void)client::Logout(k, id_.login.user, id_.login.mac);
      return Status::Errorf("passcode refused, {}", t->ResultText());
    }
  }
  auto r = client::RegisterSession(k, id_.login);
  if (!r.ok()) return r.status().Wrap("fail to call L901");
  if (!r->result) return Status::Errorf("session registration refused, {}", r->resultText);
  // The session this connection held before it broke is of no more use
  // (unless it is the shared one); the server ignores an unknown ID.
  std::string old = c.ownSession;
  c.client = std::move(*cl);
  c.ownSession = r->sessionID;
  if (!old.empty() && old != c.ownSession) {
    std::lock_guard lock(mu_);
    if (old != shared_) (void)client::UnregisterSession(*c.client, old);
  }
  return Status::OK();
}

// Takes connections straight from all_ without borrowing them, so it must finish before the first
// Run.
Status Pool::Start() {
  Conn& first = *all_.front();
  if (auto st = Connect(first, true); !st.ok()) return st;
  {
    std::lock_guard lock(mu_);
    shared_ = first.ownSession;
    generation_ = 1;
  }
  // The other connections log in now, side by side: a login makes a key
  // pair, which would otherwise stall the first requests that run in
  // parallel. One that fails is made when it is first borrowed.
  std::vector<std::thread> logins;
  for (size_t i = 1; i < all_.size(); ++i)
    logins.emplace_back([this, c = all_[i].get()] {
      if (auto st = Connect(*c, false); !st.ok()) {
        c->client.reset();
        lumet::Warn("a connection is left for later, {}", st.message());
      }
    });
  for (auto& t : logins) t.join();
  return Status::OK();
}

// O101 checks the session ID before anything else and refuses an empty path
// next, so an empty-path open tells whether the server knows the session
// without opening anything.
Status Pool::CheckShared(Conn& c) {
  std::string shared;
  {
    std::lock_guard lock(mu_);
    shared = shared_;
  }
  client::Files f(*c.client, shared, id_.process);
  auto h = f.OpenFile("");
  if (IsTransportFailure(h.status())) return h.status();
  if (h.ok() || !IsSessionLost(h.status())) return Status::OK();
  std::lock_guard lock(mu_);
  // Another thread may have adopted a session meanwhile. If two threads both find S1 gone, the
  // first sets S2 and generation 2; the second sees that shared_ is no longer S1 and changes
  // nothing.
  if (shared_ == shared) {
    lumet::Warn("the server no longer knows session {}, continuing with session {}", shared,
                c.ownSession);
    shared_ = c.ownSession;
    ++generation_;
  }
  return Status::OK();
}

Pool::Conn* Pool::Borrow() {
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return !free_.empty(); });
  Conn* c = free_.back();
  free_.pop_back();
  return c;
}

void Pool::Return(Conn* c) {
  {
    std::lock_guard lock(mu_);
    free_.push_back(c);
  }
  freed_.notify_one();
}

uint64_t Pool::generation() {
  std::lock_guard lock(mu_);
  return generation_;
}

Status Pool::Run(const std::function<Status(client::Files&)>& fn) {
  const auto deadline = std::chrono::steady_clock::now() + retryFor_;
  auto pause = std::chrono::milliseconds(100);
  // A lost session earns one immediate second try per call; a second loss is returned to the
  // caller.
  bool sessionRetried = false;
  Status last = Status::Error("no connection to the server");
  for (;;) {
    Conn* c = Borrow();
    bool broken = false;
    if (!c->client) {
      last = Connect(*c, false);
      if (last.ok()) last = CheckShared(*c);
      if (last.ok()) {
        lumet::Info("connected to {}:{} again", id_.connect.host, id_.connect.port);
      } else {
        c->client.reset();
        broken = true;
      }
    }
    if (!broken) {
      std::string shared;
      {
        // Read again on every pass, as another session may have been adopted since. The lock is
        // released before fn runs, or requests could not run in parallel.
        std::lock_guard lock(mu_);
        shared = shared_;
      }
      client::Files f(*c->client, shared, id_.process);
      last = fn(f);
      if (IsTransportFailure(last)) {
        c->client.reset();
        broken = true;
      } else if (IsSessionLost(last) && !sessionRetried) {
        // The server dropped the session (restart or idle time-out): log in
        // again on this connection and try once more.
        sessionRetried = true;
        c->client.reset();
        Return(c);
        continue;
      }
    }
    Return(c);
    if (!broken) return last;
    // Tested only after an attempt, so even a retryFor of zero gives one try.
    if (std::chrono::steady_clock::now() >= deadline) {
      lumet::Warn("giving up on the server, {}", last.message());
      return last;
    }
    std::this_thread::sleep_for(pause);
    // The pauses run 100, 200, 400, 800, 1600 and then 2000 milliseconds.
    pause = std::min(pause * 2, std::chrono::milliseconds(2000));
  }
}

// Run uses its client without holding mu_, so no Run may be in progress here. The shared session
// is unregistered once, after the others and before the logouts, over one connection that is still
// alive.
void Pool::Shutdown() {
  std::lock_guard lock(mu_);
  client::Client* any = nullptr;
  for (auto& c : all_) {
    if (!c->client) continue;
    any = c->client.get();
    if (c->ownSession != shared_) (void)client::UnregisterSession(*c->client, c->ownSession);
  }
  if (any) (void)client::UnregisterSession(*any, shared_);
  for (auto& c : all_) {
    if (!c->client) continue;
    (void)client::Logout(*c->client, id_.login.user, id_.login.mac);
    c->client->Close();
    c->client.reset();
  }
}

}  // namespace orvo::fs
