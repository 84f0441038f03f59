// ZipWriter: writes a ZIP archive entry by entry, each entry deflated as its
// bytes arrive, so a large entry never has to sit in memory whole.
//
// Errors are sticky: after the first failure every call returns that same
// failure and nothing more is written. The destructor closes an archive that
// is still open (its result is lost then; call close() to learn it).
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"

namespace todo {

class ZipWriter {
 public:
  ZipWriter() = default;
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  ~ZipWriter();

  // Creates the file at path, truncating an existing one. Missing
  // directories are not created.
  Status open(const std::string& path);

  // Starts a new entry (ending the one still open) deflated at level.
  Status beginEntry(const std::string& name, int level);
  Status write(std::string_view bytes);
  Status endEntry();

  // Writes the central directory and closes the file; the result says
  // whether every byte reached the file.
  Status close();

 private:
  Status fail(std::string message);

  void* zip_ = nullptr;  // minizip's zipFile
  bool inEntry_ = false;
  std::string path_;
  Status status_;
};

}  // namespace todo
