/*
 * Reads a file in chunks through raw descriptor calls and turns a failed open or read into a
 * Status naming the operation, the path and the reason.
 */
#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
  // The size only serves to reserve memory for a regular file; the loop below reads to the end
  // whatever fstat said.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    out.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int error = errno;
      ::close(fd);
      return failure("read", path, error);
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace todo
