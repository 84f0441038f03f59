#include "ops/access_log.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "common/json_escape.h"
#include "common/log.h"
#include "common/text.h"
#include "web/context.h"
#include "web/request_id.h"

namespace todo::ops {
namespace {

// A thread's buffer past this wakes the writer before its interval ends.
constexpr size_t kWakeWriterAt = 256 * 1024;
// A thread's buffer past this takes no more lines until the writer empties it.
constexpr size_t kShardLimit = 4 * 1024 * 1024;
std::atomic<uint64_t> nextLogId{1};

// "2026-12-16T23:15:14.123456Z". The date and time up to the second are
// formatted once per second per thread.
void appendTime(std::string& out, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const int64_t micros = duration_cast<microseconds>(now.time_since_epoch()).count();
  const int64_t seconds = micros >= 0 ? micros / 1000000 : (micros - 999999) / 1000000;
  thread_local int64_t cachedSecond = INT64_MIN;
  thread_local char cached[32];
  if (seconds != cachedSecond) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    std::strftime(cached, sizeof cached, "%Y-%m-%dT%H:%M:%S.", &utc);
    cachedSecond = seconds;
  }
  out += cached;
  appendDecimal(out, static_cast<uint64_t>(micros - seconds * 1000000), 6);
  out += 'Z';
}

}  // namespace

AccessEntry accessEntryOf(const Context& ctx, const TrustedProxies& trusted, bool requestRead) {
  AccessEntry entry;
  if (!requestRead) {
    entry.client = ctx.PeerAddress();
    return entry;
  }
  entry.client = clientAddress(ctx, trusted);
  entry.method = ctx.Method();
  entry.path = ctx.Path();
  entry.requestIdHeader = ctx.Get("X-Request-Id");
  entry.traceparent = ctx.Get("traceparent");
  entry.userId = ctx.GetLocal("userID");
  return entry;
}

void AccessLog::answered(const AnsweredRequest& answer) {
  const TrustedProxies* trusted = answer.ctx.GetTrustedProxies();
  AccessEntry entry =
      accessEntryOf(answer.ctx, trusted != nullptr ? *trusted : TrustedProxies{}, answer.headRead);
  entry.requestId = answer.requestId;
  entry.status = answer.status;
  entry.bytes = answer.bodyBytes;
  if (answer.headRead) {
    entry.duration = std::chrono::duration_cast<std::chrono::microseconds>(answer.sinceHead);
  }
  Record(entry);
}

std::string_view requestIdOf(const AccessEntry& entry) {
  if (wellFormedRequestId(entry.requestIdHeader)) return entry.requestIdHeader;
  return traceIdOf(entry.traceparent);
}

void appendAccessLine(std::string& out, const AccessEntry& e,
                      std::chrono::system_clock::time_point now, std::string_view requestId) {
  out += R"({"time":")";
  appendTime(out, now);
  out += R"(","client":")";
  appendJsonEscaped(out, e.client, JsonEscaping::kLog);
  out += R"(","method":")";
  appendJsonEscaped(out, e.method, JsonEscaping::kLog);
  out += R"(","path":")";
  appendJsonEscaped(out, e.path, JsonEscaping::kLog);
  out += R"(","status":)";
  appendDecimal(out, e.status);
  out += R"(,"bytes":)";
  appendDecimal(out, e.bytes);
  out += R"(,"duration_us":)";
  appendDecimal(out, e.duration.count());
  out += R"(,"user_id":)";
  if (e.userId) {
    appendDecimal(out, *e.userId);
  } else {
    out += "null";
  }
  out += R"(,"request_id":")";
  appendJsonEscaped(out, requestId, JsonEscaping::kLog);
  out += "\"}\n";
}

Result<std::unique_ptr<AccessLog>> AccessLog::Open(const std::string& target,
                                                   std::chrono::milliseconds flushEvery) {
  int fd = -1;
  bool owns = false;
  if (target == "stdout") {
    fd = STDOUT_FILENO;
  } else if (target == "stderr") {
    fd = STDERR_FILENO;
  } else {
    fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return Status::Failure("open " + target + ": " + systemReason(errno));
    owns = true;
  }
  return std::unique_ptr<AccessLog>(new AccessLog(target, fd, owns, flushEvery));
}

AccessLog::AccessLog(std::string target, int fd, bool ownsFd, std::chrono::milliseconds flushEvery)
    : id_(nextLogId.fetch_add(1)),
      target_(std::move(target)),
      flushEvery_(flushEvery),
      fd_(fd),
      ownsFd_(ownsFd) {
  struct stat st {};
  toPipe_ = ::fstat(fd_, &st) == 0 && !S_ISREG(st.st_mode);
  writer_ = std::thread([this] { writerLoop(); });
}

AccessLog::~AccessLog() {
  {
    MutexLock lock(wakeMutex_);
    stop_ = true;
  }
  wake_.NotifyOne();
  writer_.join();
  Flush();
  {
    MutexLock lock(writeMutex_);
    reportDropped("writing to " + target_ + " still fails at the end");
  }
  if (ownsFd_) ::close(fd_);
}

AccessLog::Shard& AccessLog::threadShard() {
  struct Cached {
    uint64_t log = 0;
    Shard* shard = nullptr;
  };
  thread_local Cached cached;
  if (cached.log != id_) {
    auto shard = std::make_unique<Shard>();
    MutexLock lock(shardsMutex_);
    cached = {id_, shard.get()};
    shards_.push_back(std::move(shard));
  }
  return *cached.shard;
}

void AccessLog::Record(const AccessEntry& entry) {
  thread_local std::string line;
  line.clear();
  char idBuffer[32];
  std::string_view id = !entry.requestId.empty() ? entry.requestId : requestIdOf(entry);
  if (id.empty()) id = generatedRequestId(idBuffer);
  appendAccessLine(line, entry, std::chrono::system_clock::now(), id);

  Shard& shard = threadShard();
  bool wakeWriter = false;
  {
    MutexLock lock(shard.mutex);
    if (shard.lines.size() + line.size() > kShardLimit) {
      ++shard.dropped;
      return;
    }
    const bool below = shard.lines.size() < kWakeWriterAt;
    shard.lines += line;
    wakeWriter = below && shard.lines.size() >= kWakeWriterAt;
  }
  if (wakeWriter) wake_.NotifyOne();
}

void AccessLog::writerLoop() {
  MutexLock wakeLock(wakeMutex_);
  while (!stop_) {
    wake_.WaitFor(wakeMutex_, flushEvery_);
    wakeLock.Unlock();
    Flush();
    wakeLock.Lock();
  }
}

void AccessLog::Flush() {
  MutexLock lock(writeMutex_);
  writeOutLocked();
}

void AccessLog::writeOutLocked() {
  std::vector<Shard*> shards;
  {
    MutexLock lock(shardsMutex_);
    shards.reserve(shards_.size());
    for (const auto& s : shards_) shards.push_back(s.get());
  }
  uint64_t dropped = 0;
  batch_.clear();
  for (Shard* shard : shards) {
    {
      MutexLock lock(shard->mutex);
      spare_.swap(shard->lines);
      dropped += shard->dropped;
      shard->dropped = 0;
    }
    batch_ += spare_;
    spare_.clear();
  }
  if (!batch_.empty()) writeAll(batch_);
  // A burst can leave a buffer far larger than the usual flush needs.
  if (batch_.capacity() > kShardLimit) std::string().swap(batch_);
  if (dropped > 0) {
    logLine("access log: " + std::to_string(dropped) + " lines dropped: " + target_ +
            " did not take them fast enough");
  }
}

// Whole lines or none: a write the target takes only in part (a disk that
// fills up on the way) is taken back to the last line end it completed, so
// that no cut line is left for the next one to be glued to. Lines that could
// not be written are counted and the count is told once writing works again
// (or at the end).
void AccessLog::writeAll(std::string_view text) {
  size_t cut = 0;  // bytes written of a line not yet written whole
  while (!text.empty()) {
    size_t piece = text.size();
    if (toPipe_ && piece > PIPE_BUF) {
      // Whole lines up to PIPE_BUF bytes go in one write, which a pipe
      // never interleaves with another writer's; a longer line goes alone.
      size_t end = text.rfind('\n', PIPE_BUF - 1);
      piece = end != std::string_view::npos ? end + 1 : text.find('\n') + 1;
      if (piece == 0) piece = text.size();
    }
    ssize_t n = ::write(fd_, text.data(), piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return writeFailed(n < 0 ? errno : ENOSPC, text, cut);
    const std::string_view written = text.substr(0, static_cast<size_t>(n));
    const size_t lastEnd = written.rfind('\n');
    cut = lastEnd == std::string_view::npos ? cut + written.size() : written.size() - lastEnd - 1;
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (failing_) reportDropped("writing to " + target_ + " works again");
  failing_ = false;
}

// The rest of `text` is dropped; `cut` bytes of its first line were written.
void AccessLog::writeFailed(int error, std::string_view text, size_t cut) {
  if (cut > 0 && !toPipe_) {
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end >= static_cast<off_t>(cut)) (void)::ftruncate(fd_, end - static_cast<off_t>(cut));
  }
  droppedLines_ += static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  if (!failing_) {
    logLine("access log: writing to " + target_ + " failed: " + systemReason(error) +
            "; lines are dropped until a write succeeds");
  }
  failing_ = true;
}

void AccessLog::reportDropped(const std::string& why) {
  if (droppedLines_ == 0) return;
  logLine("access log: " + why + ": " + std::to_string(droppedLines_) +
          " lines dropped while it failed");
  droppedLines_ = 0;
}

Status AccessLog::Reopen() {
  if (!ownsFd_) return Status::Ok();
  MutexLock lock(writeMutex_);
  writeOutLocked();
  const int fresh = ::open(target_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fresh < 0) {
    return Status::Failure("access log: reopening " + target_ + " failed: " + systemReason(errno) +
                           "; still writing to the file open before");
  }
  ::close(fd_);
  fd_ = fresh;
  failing_ = false;
  return Status::Ok();
}

}  // namespace todo::ops
