#include "api/chunked_body.h"

#include <algorithm>

namespace todo {
namespace {

// Small bodies start small; large ones grow in chunks of kLargestChunk, a
// size the allocator maps on its own and unmaps when freed.
constexpr size_t kFirstChunk = 16 * 1024;
constexpr size_t kLargestChunk = 1024 * 1024;
// A chunk with less room than this is closed: most pieces (one record) fit
// in what is left, so a chunk rarely grows past its size.
constexpr size_t kMinRoom = 4 * 1024;

}  // namespace

std::string* ChunkedBody::room() {
  if (!chunks_.empty() && chunks_.back().capacity() - chunks_.back().size() >= kMinRoom) {
    return &chunks_.back();
  }
  size_t next = chunks_.empty() ? kFirstChunk : std::min(kLargestChunk, lastCapacity_ * 2);
  if (!held_.grow(next)) return nullptr;
  if (!chunks_.empty()) size_ += chunks_.back().size();
  chunks_.emplace_back().reserve(next);
  lastCapacity_ = next;  // counted() adds what the string rounded up
  return &chunks_.back();
}

bool ChunkedBody::counted() {
  const size_t capacity = chunks_.back().capacity();
  if (capacity <= lastCapacity_) return true;
  if (!held_.grow(capacity - lastCapacity_)) return false;
  lastCapacity_ = capacity;
  return true;
}

void ChunkedBody::clear() {
  chunks_.clear();
  chunks_.shrink_to_fit();
  lastCapacity_ = 0;
  size_ = 0;
  held_.release();
  textSize_ = prefix_.size();
  encoder_.reset();
}

void ChunkedBody::compressAbove(size_t threshold, BodyEncoder::Coding coding, std::string prefix) {
  compressFrom_ = threshold;
  coding_ = coding;
  prefix_ = std::move(prefix);
  textSize_ = prefix_.size();
}

bool ChunkedBody::startCompressing() {
  Result<std::unique_ptr<BodyEncoder>> started = BodyEncoder::Start(coding_);
  // A coder that cannot start leaves the answer uncompressed.
  if (!started.ok()) {
    compressFrom_ = SIZE_MAX;
    return true;
  }
  std::vector<std::string> text = std::move(chunks_);
  chunks_.clear();
  lastCapacity_ = 0;
  size_ = 0;
  held_.release();
  encoder_ = std::move(started).value();
  if (!encoded(prefix_)) return false;
  for (std::string& chunk : text) {
    if (!encoded(chunk)) return false;
    std::string().swap(chunk);
  }
  return true;
}

bool ChunkedBody::encoded(std::string_view text) {
  packed_.clear();
  if (!encoder_->write(text, packed_).ok()) return false;
  return appendBytes(packed_);
}

bool ChunkedBody::appendBytes(std::string_view bytes) {
  while (!bytes.empty()) {
    std::string* chunk = room();
    if (chunk == nullptr) return false;
    const size_t n = std::min(bytes.size(), chunk->capacity() - chunk->size());
    chunk->append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return true;
}

Result<std::string> ChunkedBody::finish(std::string_view suffix) {
  if (!encoder_) return Status::Failure("the body is not compressed");
  packed_.clear();
  if (!encoder_->write(suffix, packed_).ok() || !encoder_->finish(packed_).ok() ||
      !appendBytes(packed_)) {
    return Status::Failure("compressing the answer failed");
  }
  encoder_.reset();
  std::string().swap(plain_);
  std::string().swap(packed_);
  return joinChunks({}, {});
}

std::string ChunkedBody::join(std::string_view prefix, std::string_view suffix) {
  return joinChunks(prefix, suffix);
}

std::string ChunkedBody::joinChunks(std::string_view prefix, std::string_view suffix) {
  const size_t pieces = size_ + (chunks_.empty() ? 0 : chunks_.back().size());
  std::string out;
  out.reserve(prefix.size() + pieces + suffix.size());
  out.append(prefix);
  for (std::string& chunk : chunks_) {
    out.append(chunk);
    std::string().swap(chunk);
  }
  out.append(suffix);
  chunks_.clear();
  chunks_.shrink_to_fit();
  lastCapacity_ = 0;
  size_ = 0;
  // The chunks' capacity covered the pieces; the few bytes of prefix and
  // suffix are not worth a refusal now that the text is built.
  held_.shrinkTo(out.capacity());
  return out;
}

}  // namespace todo
