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
}

std::string ChunkedBody::join(std::string_view prefix, std::string_view suffix) {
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
