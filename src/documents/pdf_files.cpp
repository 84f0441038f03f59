/*
 * Replaces a file by filling a uniquely named temporary beside it and renaming that over the
 * target as the last step. Until the rename the target is untouched, and a failure after the
 * temporary was created unlinks it before returning.
 */
#include "documents/pdf_files.h"

#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace todo {
namespace {

Status failure(const char* operation, const std::string& path, int errorNumber) {
  return Status::Failure(std::string(operation) + " " + path + ": " + systemReason(errorNumber));
}

// Writes all of `bytes`, retrying short writes and interruptions.
int writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

Status replaceFileAtomically(const std::string& path, std::string_view bytes) {
  // Being in the target's directory keeps both names on one filesystem, which rename requires.
  // mkostemp overwrites the X characters in place, so this string then holds the real name.
  std::string temporary = path + ".XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return failure("open", path, errno);
  // mkstemp creates owner-only files; give the copy the usual permissions.
  ::fchmod(fd, 0644);
  int error = writeAll(fd, bytes);
  if (error != 0) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return failure("write", path, error);
  }
  // close can report a delayed write error, so it is checked before the rename.
  if (::close(fd) != 0) {
    // Saved first because unlink may change errno.
    error = errno;
    ::unlink(temporary.c_str());
    return failure("close", path, error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
    ::unlink(temporary.c_str());
    return failure("open", path, error);
  }
  return Status::Ok();
}

}  // namespace todo
