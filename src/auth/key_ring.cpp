// The signing keys in force for the whole process.
#include <openssl/crypto.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "auth/token.h"
#include "common/mutex.h"

namespace todo {
namespace {

// A set no longer in force is wiped when the last thread lets go of it.
struct WipingDelete {
  void operator()(const SigningKeys* keys) const {
    auto wipe = [](const std::string& s) {
      OPENSSL_cleanse(const_cast<char*>(s.data()), s.size());
    };
    wipe(keys->current);
    for (const std::string& s : keys->previous) wipe(s);
    delete keys;
  }
};

// The process-wide keys: the one piece of global state here, since every
// guarded request in the process checks against the same keys and a reload
// must reach them all. Readers keep a per-thread reference and look at
// `version_` (one atomic load) to learn of a new set; only a thread that
// finds a new version takes the mutex, once, to pick the set up.
class KeyRing {
 public:
  const SigningKeys& inForce() {
    thread_local std::shared_ptr<const SigningKeys> held;
    thread_local uint64_t heldVersion = 0;
    if (version_.load(std::memory_order_acquire) != heldVersion) {
      MutexLock lock(mutex_);
      held = keys_;
      heldVersion = version_.load(std::memory_order_relaxed);
    }
    return *held;
  }
  void replace(SigningKeys keys) {
    std::shared_ptr<const SigningKeys> fresh(new SigningKeys(std::move(keys)), WipingDelete{});
    MutexLock lock(mutex_);
    keys_.swap(fresh);
    version_.fetch_add(1, std::memory_order_release);
  }
  std::once_flag setOnce;

 private:
  Mutex mutex_;
  std::shared_ptr<const SigningKeys> keys_ GUARDED_BY(mutex_){new SigningKeys(), WipingDelete{}};
  std::atomic<uint64_t> version_{1};  // threads start at 0: the first look picks keys_ up
};

KeyRing& keyRing() {
  static KeyRing ring;
  return ring;
}

}  // namespace

const SigningKeys& JWTSigningKeys() { return keyRing().inForce(); }

std::string JWTSecretKey() { return JWTSigningKeys().current; }

Status SetJWTSigningKeys(SigningKeys keys) {
  if (keys.current.empty()) return Status::Failure("authSecret is empty: refusing to sign tokens");
  for (size_t i = 0; i < keys.previous.size(); ++i) {
    if (keys.previous[i].empty()) {
      return Status::Failure("previousAuthSecrets[" + std::to_string(i) +
                             "] is empty: anyone could sign with it");
    }
  }
  keyRing().replace(std::move(keys));
  return Status::Ok();
}

Status SetJWTSecretKey(std::string_view secret) {
  if (secret.empty()) return Status::Failure("authSecret is empty: refusing to sign tokens");
  Status status = Status::Failure("the token signing key is already set");
  std::call_once(keyRing().setOnce, [&] {
    status = SetJWTSigningKeys(SigningKeys{std::string(secret), {}});
  });
  return status;
}

}  // namespace todo
