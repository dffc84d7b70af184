/*
 * Takes a connected client to a registered session. An RSA public key goes to the server, and its
 * reply, deciphered with the private half, becomes the client's security key; the login and the
 * registration follow on the same connection. LoginAndRegister runs these steps in order and stops
 * at the first failure. The single login and registration calls report a server refusal in the
 * reply's result flag and keep the error status for failed calls. A key pair made ahead waits in
 * one future guarded by a mutex.
 */
#include "client/login.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include "util/hex.h"

namespace orvo::client {

using lumet::Result;
using lumet::Status;

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The counter separates ticks made within the same microsecond, even on different threads, as in
// "5000.1" and "5000.2". It restarts with the process, so the clock part separates one run from
// the next.
std::string UniqueTick() {
  static std::atomic<int64_t> counter{0};
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) +
         "." + std::to_string(++counter);
}

// A fresh two-prime RSA-2048 pair per login: the approved form. Its cost is
// hidden by making it while the command reads the password and connects.
Pkey NewKeyPair() { return Pkey(EVP_RSA_gen(2048)); }

// One key pair made ahead by PrepareSecurityKey, taken by the next
// GenerateSecurityKey.
std::mutex preparedMu;
// An invalid future means that nothing is prepared. One that is never taken makes program exit
// wait for its thread, as futures from std::async do when destroyed.
std::future<Pkey> prepared;

// Moving the future out under the lock empties the slot, so one pair goes to one caller. The wait
// in get happens after the lock is released and holds up no other thread. If generation failed
// ahead of time, a new attempt is made here.
Pkey TakeKeyPair() {
  std::future<Pkey> f;
  {
    std::lock_guard lock(preparedMu);
    f = std::move(prepared);
  }
  if (f.valid()) {
    if (Pkey k = f.get()) return k;
  }
  return NewKeyPair();
}

}  // namespace

void PrepareSecurityKey() {
  std::lock_guard lock(preparedMu);
  // With the default policy the work could be put off until get, and nothing would overlap.
  if (!prepared.valid()) prepared = std::async(std::launch::async, NewKeyPair);
}

Status GenerateSecurityKey(Client& c, EVP_PKEY* keyPair) {
  // fresh owns a pair only when the caller gave none, and frees it on return; key merely points to
  // whichever is in use.
  Pkey fresh = keyPair ? Pkey() : TakeKeyPair();
  EVP_PKEY* key = keyPair ? keyPair : fresh.get();
  if (!key) return Status::Error("fail to generate RSA key");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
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

Result<std::string> LoginAndRegister(Client& c, const LoginOptions& o) {
  if (auto st = GenerateSecurityKey(c, o.keyPair); !st.ok()) return st.Wrap("GSK1");
  auto l = Login(c, o);
  if (!l.ok()) return l.status();
  // A refusal arrives in a successful call, so it is turned into an error here, prefixed with the
  // transaction's name.
  if (!l->result) return Status::Errorf("L100, {}", l->resultText);
  auto r = RegisterSession(c, o);
  if (!r.ok()) return r.status();
  if (!r->result) return Status::Errorf("L901, {}", r->resultText);
  return r->sessionID;
}

}  // namespace orvo::client
