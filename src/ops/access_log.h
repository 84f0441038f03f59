// AccessLog: one JSON line per answered request, for tracing a failure or a
// slow answer to a caller and a request:
//
//   {"time":"2026-12-16T23:15:14.123456Z","client":"127.0.0.1","method":"POST",
//    "path":"/api/todos/get/5","status":200,"bytes":97,"duration_us":812,
//    "user_id":7,"request_id":"4bf92f3577b34da6a3ce929d0e0e4736"}
//
// (one line in the file). Nothing secret goes in: no header but the request
// id's, no query string, no body. Text from the request is JSON-escaped;
// bytes that are not UTF-8 become U+FFFD.
//
// Request threads never write to the target: each formats its line into a
// buffer of its own (a mutex per thread, which only the writer thread ever
// contends for) and one writer thread writes the buffers out every
// flush interval, or sooner when one fills up. Lines of one thread keep their
// order; lines of different threads may be out of time order by up to one
// interval. A buffer that the writer cannot empty fast enough (a stuck
// target) stops taking lines at 4 MiB; the lines dropped are counted on the
// error stream. A line is written whole or not at all: lines a failing
// target (a full disk) did not take are counted too, and told when writing
// works again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/status.h"
#include "web/client_address.h"
#include "web/request_id.h"
#include "web/request_observer.h"

namespace todo::ops {

using web::AnsweredRequest;
using web::Context;
using web::RequestObserver;
using web::TrustedProxies;

// What the line of one answered request is made of. Views into the request.
struct AccessEntry {
  std::string client;  // as clientAddress gives it: behind a trusted proxy, the forwarded one
  std::string_view method;
  std::string_view path;             // without the query string
  std::string_view requestIdHeader;  // X-Request-Id as sent, "" when absent
  std::string_view traceparent;      // traceparent as sent, "" when absent
  std::string_view requestId;     // the id the server gave the request, when it did: used as it is
  std::optional<int64_t> userId;  // the token guard's "userID", when it passed the request
  int status = 0;
  uint64_t bytes = 0;  // body bytes of the answer
  std::chrono::microseconds duration{0};
};

// Client, method, path, the two id headers and the user id of the request in
// `ctx`; the caller fills in status, bytes and duration. With `requestRead`
// false (no head was read for the answer), only the client: the peer, as
// no forwarded address was read either.
AccessEntry accessEntryOf(const Context& ctx, const TrustedProxies& trusted,
                          bool requestRead = true);

using web::generatedRequestId;
using web::traceIdOf;
using web::wellFormedRequestId;

// The request's own id: a well-formed X-Request-Id, else the trace id of a
// valid traceparent, else empty (Record then generates 128 random bits in hex).
std::string_view requestIdOf(const AccessEntry& entry);

// Appends the JSON line (with its line feed) of `entry`, answered at `now`.
void appendAccessLine(std::string& out, const AccessEntry& entry,
                      std::chrono::system_clock::time_point now, std::string_view requestId);

class AccessLog final : public RequestObserver {
 public:
  // Opens `target`: "stdout", "stderr", or the path of a file that is
  // created (mode 0640) or appended to. Fails naming the path and the reason.
  static Result<std::unique_ptr<AccessLog>> Open(
      const std::string& target, std::chrono::milliseconds flushEvery = kDefaultFlush);
  // Writes out every line recorded, then stops the writer thread.
  ~AccessLog() override;
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  static constexpr std::chrono::milliseconds kDefaultFlush{200};

  // Records the line of one answer. Any thread; never waits for the target.
  void Record(const AccessEntry& entry);

  // As the server's observer: a line per answer, the client named as the
  // server's trusted proxies say.
  void routing(size_t) override {}
  void answered(const AnsweredRequest& answer) override;
  bool timesFromHead() const override { return true; }
  bool wantsRequestId() const override { return true; }

  // For log rotation: the lines recorded so far go to the file open now,
  // then the path is opened again (a file moved away is left alone and a new
  // one is created). When the path cannot be opened, the old file stays in
  // use and the reason is returned. Nothing to do for stdout and stderr.
  Status Reopen() EXCLUDES(writeMutex_);

  // Writes out every line recorded so far (tests, shutdown).
  void Flush() EXCLUDES(writeMutex_);

  const std::string& target() const { return target_; }

 private:
  struct Shard {
    Mutex mutex;
    std::string lines GUARDED_BY(mutex);
    uint64_t dropped GUARDED_BY(mutex) = 0;
  };

  AccessLog(std::string target, int fd, bool ownsFd, std::chrono::milliseconds flushEvery);
  Shard& threadShard() EXCLUDES(shardsMutex_);
  void writerLoop() EXCLUDES(wakeMutex_, writeMutex_);
  void writeOutLocked() REQUIRES(writeMutex_);
  void writeAll(std::string_view text) REQUIRES(writeMutex_);
  void writeFailed(int error, std::string_view text, size_t cut) REQUIRES(writeMutex_);
  // Tells how many lines could not be written since the last time, if any.
  void reportDropped(const std::string& why) REQUIRES(writeMutex_);

  const uint64_t id_;  // tells a thread's cached shard of another (earlier) log apart
  const std::string target_;
  const std::chrono::milliseconds flushEvery_;

  Mutex shardsMutex_;  // taken once per thread, when it records its first line
  std::vector<std::unique_ptr<Shard>> shards_ GUARDED_BY(shardsMutex_);

  Mutex writeMutex_;  // the writer thread, Reopen and Flush: whoever writes to fd_
  int fd_ GUARDED_BY(writeMutex_);
  bool ownsFd_;
  // Cut writes at line ends within PIPE_BUF, so lines never interleave.
  bool toPipe_ GUARDED_BY(writeMutex_) = false;
  // The last write failed (reported once until one succeeds).
  bool failing_ GUARDED_BY(writeMutex_) = false;
  uint64_t droppedLines_ GUARDED_BY(writeMutex_) = 0;  // by failed writes, not yet told
  std::string batch_ GUARDED_BY(writeMutex_);          // the writer's
  std::string spare_ GUARDED_BY(writeMutex_);

  Mutex wakeMutex_;
  CondVar wake_;
  bool stop_ GUARDED_BY(wakeMutex_) = false;
  std::thread writer_;
};

}  // namespace todo::ops
