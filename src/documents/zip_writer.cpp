/*
 * Drives minizip through one archive: open creates the file, beginEntry and write stream data into
 * it, and close finishes it. The methods share status_, whose first failure turns later open,
 * beginEntry, write and endEntry calls into plain returns of that failure, while close still
 * releases the handle. inEntry_ records whether an entry is open, so that beginEntry and close can
 * end it first.
 */
#include "documents/zip_writer.h"

#include <minizip/zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace todo {
namespace {

// errno is set to 0 before each minizip call reported with this text, so a nonzero value belongs
// to that call; zero adds no reason to the message.
std::string errnoText() {
  int e = errno;
  return e != 0 ? std::string(": ") + std::strerror(e) : std::string();
}

}  // namespace

ZipWriter::~ZipWriter() {
  if (zip_ != nullptr) zipClose(static_cast<zipFile>(zip_), nullptr);
}

Status ZipWriter::fail(std::string message) {
  if (status_.ok()) status_ = Status::Failure(std::move(message));
  return status_;
}

Status ZipWriter::open(const std::string& path) {
  if (!status_.ok()) return status_;
  if (zip_ != nullptr) return fail("zip: archive already open");
  path_ = path;
  errno = 0;
  zip_ = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zip_ == nullptr) return fail("cannot create " + path + errnoText());
  return status_;
}

Status ZipWriter::beginEntry(const std::string& name, int level) {
  if (!status_.ok()) return status_;
  if (zip_ == nullptr) return fail("zip: archive not open");
  if (inEntry_) {
    if (Status s = endEntry(); !s.ok()) return s;
  }
  // A fixed timestamp keeps the package byte-identical for identical tables.
  zip_fileinfo info{};
  info.tmz_date.tm_year = 1980;
  info.tmz_date.tm_mday = 1;
  errno = 0;
  int rc = zipOpenNewFileInZip64(static_cast<zipFile>(zip_), name.c_str(), &info, nullptr, 0,
                                 nullptr, 0, nullptr, Z_DEFLATED, level, /*zip64=*/0);
  if (rc != ZIP_OK) return fail("cannot add " + name + " to " + path_ + errnoText());
  // Set only once minizip has accepted the entry, because write and endEntry rely on it.
  inEntry_ = true;
  return status_;
}

Status ZipWriter::write(std::string_view bytes) {
  if (!status_.ok()) return status_;
  if (!inEntry_) return fail("zip: no entry open");
  while (!bytes.empty()) {
    // minizip takes the length as an unsigned int, so long input goes out in pieces: with 32 bits,
    // 5,000,000,000 bytes become 2,147,483,647 twice and then 705,032,706.
    size_t n = std::min<size_t>(bytes.size(), std::numeric_limits<unsigned>::max() / 2);
    errno = 0;
    if (zipWriteInFileInZip(static_cast<zipFile>(zip_), bytes.data(), static_cast<unsigned>(n)) !=
        ZIP_OK) {
      return fail("cannot write " + path_ + errnoText());
    }
    bytes.remove_prefix(n);
  }
  return status_;
}

Status ZipWriter::endEntry() {
  if (!status_.ok()) return status_;
  if (!inEntry_) return status_;
  inEntry_ = false;
  errno = 0;
  // Fails when an entry outgrows the 4 GiB a zip entry without ZIP64 can hold.
  if (zipCloseFileInZip(static_cast<zipFile>(zip_)) != ZIP_OK) {
    return fail("cannot finish entry in " + path_ + errnoText());
  }
  return status_;
}

Status ZipWriter::close() {
  if (zip_ == nullptr) return status_.ok() ? fail("zip: archive not open") : status_;
  // A failure to finish the entry is kept in status_ and returned below.
  if (inEntry_) static_cast<void>(endEntry());
  errno = 0;
  int rc = zipClose(static_cast<zipFile>(zip_), nullptr);
  // Cleared even when zipClose failed, because the handle is gone either way and the destructor
  // must not close it again.
  zip_ = nullptr;
  if (rc != ZIP_OK) return fail("cannot write " + path_ + errnoText());
  return status_;
}

}  // namespace todo
