// Whole-file reading for settings files and report inputs.
#pragma once

#include <sys/types.h>
#include <string>

#include "common/status.h"

namespace todo {

// The whole content of the file at `path`. Failures read "open PATH: reason"
// or "read PATH: reason", the reason in lower case ("no such file or
// directory"); callers that word their own messages put them in front of
// this text.
Result<std::string> readWholeFile(const std::string& path);

// A file written whole or not at all. begin() creates a new file under a
// unique temporary name in the folder of `path` (never following a link);
// the caller writes it (through fd() or by its temporaryPath()), then
// commit() flushes it to the disk and renames it over `path`. Until then
// `path` is untouched: a reader sees the earlier file or the complete new
// one, never part of one, and a link at `path` is replaced, not written
// through. A replacement not committed (a failure on the way, a commit that
// failed) removes its temporary file when it goes.
class FileReplacement {
 public:
  static Result<FileReplacement> begin(const std::string& path, mode_t mode = 0640);
  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&&) = delete;
  FileReplacement(const FileReplacement&) = delete;
  ~FileReplacement();

  int fd() const { return fd_; }
  const std::string& temporaryPath() const { return temporary_; }
  // Writes all of `bytes` at the file's end; "write PATH: reason" on failure.
  Status write(std::string_view bytes);
  // Flushes, closes and renames; failures read "write PATH: reason" (the
  // flush: a full disk shows here at the latest) or "rename PATH: reason".
  Status commit();

 private:
  FileReplacement(std::string path, std::string temporary, int fd)
      : path_(std::move(path)), temporary_(std::move(temporary)), fd_(fd) {}
  std::string path_;
  std::string temporary_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace todo
