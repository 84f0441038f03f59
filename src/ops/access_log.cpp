#include "ops/access_log.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <random>

#include "common/json_escape.h"
#include "common/log.h"
#include "common/text.h"
#include "web/context.h"

namespace todo::ops {
namespace {

// A thread's buffer past this wakes the writer before its interval ends.
constexpr size_t kWakeWriterAt = 256 * 1024;
// A thread's buffer past this takes no more lines until the writer empties it.
constexpr size_t kShardLimit = 4 * 1024 * 1024;
constexpr size_t kMaxRequestId = 128;

std::atomic<uint64_t> nextLogId{1};

bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool allZeros(std::string_view s) { return s.find_first_not_of('0') == std::string_view::npos; }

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

// 128 random bits in hex. The generator is per thread and seeded once from
// the system's source: an id needs to be unique, not unguessable.
std::string_view generatedRequestId(char (&buffer)[32]) {
  thread_local uint64_t state = [] {
    std::random_device seed;
    return (uint64_t{seed()} << 32) ^ seed();
  }();
  static constexpr char kHex[] = "0123456789abcdef";
  for (int half = 0; half < 2; ++half) {
    // splitmix64
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (int i = 0; i < 16; ++i) buffer[half * 16 + i] = kHex[(z >> (60 - 4 * i)) & 15];
  }
  return {buffer, sizeof buffer};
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
  entry.status = answer.status;
  entry.bytes = answer.bodyBytes;
  if (answer.headRead) {
    entry.duration = std::chrono::duration_cast<std::chrono::microseconds>(answer.sinceHead);
  }
  Record(entry);
}

bool wellFormedRequestId(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestId) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ':' || c == '-';
  });
}

std::string_view traceIdOf(std::string_view header) {
  // version "-" trace-id "-" parent-id "-" flags
  constexpr size_t kLength = 2 + 1 + 32 + 1 + 16 + 1 + 2;
  if (header.size() < kLength) return {};
  const std::string_view version = header.substr(0, 2);
  const std::string_view traceId = header.substr(3, 32);
  const std::string_view parentId = header.substr(36, 16);
  const std::string_view flags = header.substr(53, 2);
  if (header[2] != '-' || header[35] != '-' || header[52] != '-') return {};
  if (!isLowerHex(version) || !isLowerHex(traceId) || !isLowerHex(parentId) || !isLowerHex(flags)) {
    return {};
  }
  if (version == "ff" || allZeros(traceId) || allZeros(parentId)) return {};
  // Version 00 is exactly this; a later version may append fields.
  if (header.size() > kLength && (version == "00" || header[kLength] != '-')) return {};
  return traceId;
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
  std::string_view id = requestIdOf(entry);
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
