#include "client/login.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "util/hex.h"

namespace orvo::client {

using lumet::Result;
using lumet::Status;

namespace {

// The counter separates ticks made within the same microsecond, even on different threads, as in
// "5000.1" and "5000.2". It restarts with the process, so the clock part separates one run from
// the next.
std::string UniqueTick() {
  static std::atomic<int64_t> counter{0};
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) +
         "." + std::to_string(++counter);
}

// What stops the searches of a race: another one's pair, or a caller that
// no longer wants any.
struct RaceStop {
  std::atomic<bool> won{false};
  const std::atomic<bool>* abandoned = nullptr;
  bool stop() const {
    return won.load(std::memory_order_relaxed) ||
           (abandoned && abandoned->load(std::memory_order_relaxed));
  }
};

// The progress callback of a search: 0 ends it.
int KeepSearching(EVP_PKEY_CTX* ctx) {
  return static_cast<const RaceStop*>(EVP_PKEY_CTX_get_app_data(ctx))->stop() ? 0 : 1;
}

// One search for a two-prime RSA-2048 pair, the library's approved key
// generation; null when it failed or was stopped.
KeyPair SearchKeyPair(RaceStop& stop) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* k = nullptr;
  if (ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) == 1 &&
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx, 2) == 1) {
    EVP_PKEY_CTX_set_app_data(ctx, &stop);
    EVP_PKEY_CTX_set_cb(ctx, KeepSearching);
    // A stopped search leaves its reason queued: not an error of the
    // caller's next TLS or RSA call.
    ERR_set_mark();
    if (EVP_PKEY_generate(ctx, &k) != 1) {
      EVP_PKEY_free(k);
      k = nullptr;
    }
    ERR_pop_to_mark();
  }
  EVP_PKEY_CTX_free(ctx);
  return KeyPair(k);
}

// Beyond this many searches the machine's cores slow each other down more
// than the extra draws shorten the wait.
constexpr int kMostKeyRacers = 6;

// The processors this process may run on (taskset, cgroup cpusets), not
// those the machine has.
int UsableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

// The nice value of the searches of a pair made ahead.
constexpr int kBackgroundNice = 10;

int KeyRacers(int racers) {
  if (racers > 0) return racers;
  return std::clamp(UsableProcessors(), 1, kMostKeyRacers);
}

// How long a prime search takes depends on where it starts: here one pair
// takes 40 to 300 ms, median about 130. Several searches at once, the first
// pair found taken and the others stopped at their next step, wait about as
// long as the luckiest. Null as well once *abandoned turns true. A
// background race runs at a lower priority.
KeyPair RaceForKeyPair(int racers, const std::atomic<bool>* abandoned, bool background) {
  racers = KeyRacers(racers);
  RaceStop stop;
  stop.abandoned = abandoned;
  std::mutex mu;
  KeyPair first;
  auto search = [&] {
    // A pair made ahead must not slow the work it runs beside (a transfer
    // of a local client, whose requests need no key), yet still get the
    // processors nobody else wants.
    if (background) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundNice);
    KeyPair k = SearchKeyPair(stop);
    if (!k) return;
    std::lock_guard lock(mu);
    if (!first) {
      first = std::move(k);
      stop.won.store(true, std::memory_order_relaxed);
    }
  };
  std::vector<std::thread> others;
  for (int i = 1; i < racers; ++i) {
    try {
      others.emplace_back(search);
    } catch (const std::system_error&) {
      break;  // fewer threads than hoped: a slower race, not a failure
    }
  }
  search();
  for (auto& t : others) t.join();
  if (abandoned && abandoned->load()) return nullptr;
  return first;
}

}  // namespace

void KeyPairFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

KeyPair NewKeyPair(int racers) { return RaceForKeyPair(racers, nullptr, false); }

namespace {

// One key pair made ahead by PrepareSecurityKey, taken by the next
// GenerateSecurityKey.
std::mutex preparedMu;
std::future<KeyPair> prepared;
std::atomic<bool> preparedAbandoned{false};

KeyPair TakeKeyPair() {
  std::future<KeyPair> f;
  {
    std::lock_guard lock(preparedMu);
    f = std::move(prepared);
  }
  if (f.valid()) {
    if (KeyPair k = f.get()) return k;
  }
  return NewKeyPair();
}

}  // namespace

void PrepareSecurityKey() {
  std::lock_guard lock(preparedMu);
  if (prepared.valid()) return;
  preparedAbandoned.store(false);
  prepared = std::async(std::launch::async, [] { return RaceForKeyPair(0, &preparedAbandoned, true); });
}

void DiscardPreparedSecurityKey() {
  std::future<KeyPair> f;
  {
    std::lock_guard lock(preparedMu);
    f = std::move(prepared);
    preparedAbandoned.store(true);
  }
  if (f.valid()) f.wait();
}

Status GenerateSecurityKey(Client& c, EVP_PKEY* keyPair) {
  KeyPair fresh = keyPair ? KeyPair() : TakeKeyPair();
  EVP_PKEY* key = keyPair ? keyPair : fresh.get();
  if (!key) return Status::Error("fail to generate RSA key");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);

  auto r = c.Call("GSK1", Request().Text(pem));
  if (!r.ok()) return r.status();
  if (!r->Result()) return Status::Error(r->ResultText());
  auto hex = util::HexDecode(r->Text());
  if (!hex.ok()) return hex.status().Wrap("fail to read the security key");
  const std::string& cipher = *hex;

  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t outLen = 0;
  std::string out;
  bool decrypted = ctx && EVP_PKEY_decrypt_init(ctx) == 1 &&
                   EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                   EVP_PKEY_decrypt(ctx, nullptr, &outLen,
                                    reinterpret_cast<const unsigned char*>(cipher.data()),
                                    cipher.size()) == 1;
  if (decrypted) {
    out.resize(outLen);
    decrypted = EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &outLen,
                                 reinterpret_cast<const unsigned char*>(cipher.data()),
                                 cipher.size()) == 1;
    out.resize(outLen);
  }
  EVP_PKEY_CTX_free(ctx);
  if (!decrypted) return Status::Error("fail to decrypt security key");
  c.SetSecurityKey(out);
  return Status::OK();
}

Result<LoginReply> LoginWithTick(Client& c, const LoginOptions& o, const std::string& tick) {
  Request req;
  // Fields are read by position, so the empty ones must stay in place.
  req.Text(o.user).Text(o.password).Text(tick).Text(o.mac).Text(o.clientVersion).Text("")
      .Text("").Text("").Text(o.machineName).Int(0).Bool(o.byApp);
  auto r = c.Call("L100", req);
  if (!r.ok()) return r.status();
  LoginReply out;
  out.result = r->Result();
  out.resultText = r->ResultText();
  // Replies are read in order too: each unused field must be taken, with its own type, to reach
  // runningMode.
  r->Text();   // uuid
  r->Bool();   // reserved
  r->Text();   // reserved
  r->Int32();  // reserved
  r->Bool();   // encryptFileImageTransfer
  r->Bool();   // organizationFolderCreation
  r->Int();    // organizationFolderCreationDepth
  r->Bool();   // isAdministrator
  out.runningMode = r->Int();
  return out;
}

Result<LoginReply> Login(Client& c, const LoginOptions& o) { return LoginWithTick(c, o, UniqueTick()); }

Result<RegisterReply> RegisterSession(Client& c, const LoginOptions& o) {
  Request req;
  req.Text(o.mac).Text(o.machineName).Int(o.deviceType).Text(o.clientVersion).Text(o.osVersion)
      .Text(o.partition);
  auto r = c.Call("L901", req);
  if (!r.ok()) return r.status();
  RegisterReply out;
  out.result = r->Result();
  out.resultText = r->ResultText();
  out.sessionID = r->Text();
  out.deviceID = r->Text();
  out.diskFull = r->Bool();
  return out;
}

Result<Reply> UnregisterSession(Client& c, const std::string& sessionID) {
  return c.Call("L902", Request().Text(sessionID));
}

Result<Reply> Logout(Client& c, const std::string& user, const std::string& mac) {
  return c.Call("L102", Request().Text(user).Text(mac));
}

Status UnregisterAndLogout(Client& c, const std::string& sessionID, const std::string& user,
                           const std::string& mac) {
  if (auto st = c.Post("L902", Request().Text(sessionID)); !st.ok()) return st.Wrap("L902");
  if (auto st = c.Post("L102", Request().Text(user).Text(mac)); !st.ok()) return st.Wrap("L102");
  // Both replies are read even after a refusal, so that the connection stays
  // in step.
  Status out = Status::OK();
  for (const char* code : {"L902", "L102"}) {
    auto r = c.Receive(code);
    if (!r.ok()) return out.ok() ? r.status().Wrap(code) : out;
    if (out.ok() && !(*r)->Result()) out = Status::Errorf("{}, {}", code, (*r)->ResultText());
  }
  return out;
}

Result<std::string> LoginAndRegister(Client& c, const LoginOptions& o) {
  // L100 and L901 travel in clear from 127.0.0.1, so a fresh key pair is
  // made while they and the clear requests after them run; a given pair
  // costs nothing to use at once.
  if (c.local() && !o.keyPair)
    c.DeferSecurityKey([](Client& k) { return GenerateSecurityKey(k); });
  else if (auto st = GenerateSecurityKey(c, o.keyPair); !st.ok())
    return st.Wrap("GSK1");
  auto l = Login(c, o);
  if (!l.ok()) return l.status();
  if (!l->result) return Status::Errorf("L100, {}", l->resultText);
  auto r = RegisterSession(c, o);
  if (!r.ok()) return r.status();
  if (!r->result) return Status::Errorf("L901, {}", r->resultText);
  return r->sessionID;
}

}  // namespace orvo::client
