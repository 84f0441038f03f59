/*
 * Reads a file whole into a string, and replaces a file by way of a temporary one renamed over it.
 * A replacement goes through begin(), any number of write() calls in order, then one commit().
 * Until the rename the old file at the path stays untouched, and an object destroyed uncommitted
 * removes its temporary.
 */
#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/log.h"

namespace todo {
namespace {

Status failure(const char* operation, const std::string& path, int errorNumber) {
  return Status::Failure(std::string(operation) + " " + path + ": " + systemReason(errorNumber));
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure("open", path, errno);
  struct stat info {};
  // The size only reserves space; the loop reads to end of file, so /proc files, which report size
  // 0, still come back whole.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    out.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close() may overwrite errno.
      int error = errno;
      ::close(fd);
      return failure("read", path, error);
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<FileReplacement> FileReplacement::begin(const std::string& path, mode_t mode) {
  // Beside the final name, so that the rename stays within one file system;
  // a dot first keeps it out of listings by name.
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // "a/b.txt" gives "a/.b.txt.XXXXXX"; mkostemp fills in the X's in place.
  std::string temporary = folder + "." + name + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return failure("open", path, errno);
  // mkostemp makes owner-only files: the file gets `mode` as it is.
  if (::fchmod(fd, mode) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return failure("open", path, error);
  }
  return FileReplacement(path, std::move(temporary), fd);
}

// The source keeps no descriptor and counts as committed, so its destructor neither closes nor
// unlinks.
FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)),
      committed_(std::exchange(other.committed_, true)) {}

FileReplacement::~FileReplacement() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temporary_.c_str());
}

Status FileReplacement::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("write", path_, errno);
    }
    // A write may be partial: if 4 of 10 bytes went out, the next round sends the other 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

Status FileReplacement::commit() {
  // Flushed before the rename, so the final name never switches to contents still unwritten.
  if (::fsync(fd_) != 0) return failure("write", path_, errno);
  const int closed = ::close(fd_);
  // Cleared even when close() failed, so the destructor cannot close a reused descriptor number.
  fd_ = -1;
  if (closed != 0) return failure("write", path_, errno);
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) return failure("rename", path_, errno);
  committed_ = true;
  return Status::Ok();
}

}  // namespace todo
