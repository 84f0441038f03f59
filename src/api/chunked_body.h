// ChunkedBody: a large answer body built piece by piece, when its size is
// not known before it is built (a list read from the store row by row).
//
// Pieces go into chunks of at most 1 MiB instead of one growing string: a
// growing string holds its old and its new buffer at once while it copies
// (up to three times the text at the moment it doubles), chunks never more
// than the text and one chunk. Every chunk is counted against the server's
// answer budget as it is taken, so the budget refuses an answer as soon as
// the text it has built would pass it, before anything is sent. join() makes
// the single string the answer is sent from, freeing each chunk once it has
// been copied.
//
// Compressed: after compressAbove(), the text is kept as it is while it is
// short; once it reaches the threshold, the prefix and the text so far go
// through the encoder, and from then on every piece goes through it as it
// is written. The chunks then hold the compressed stream, and the budget
// counts those bytes: a list that compresses tenfold needs a tenth of the
// room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codec/compression.h"
#include "web/answer_budget.h"

namespace todo {

class ChunkedBody {
 public:
  explicit ChunkedBody(web::AnswerBudget* budget) : held_(budget) {}

  // Appends what fn(std::string&) writes; false when the budget refuses the
  // room for it (the body is then unchanged as far as the budget is
  // concerned, and should be given up).
  template <class Fn>
  bool write(Fn&& fn) {
    if (encoder_) {
      plain_.clear();
      fn(plain_);
      return encoded(plain_);
    }
    std::string* chunk = room();
    if (chunk == nullptr) return false;
    const size_t before = chunk->size();
    fn(*chunk);
    textSize_ += chunk->size() - before;
    if (!counted()) return false;
    return textSize_ < compressFrom_ ? true : startCompressing();
  }

  // From `threshold` bytes of text on (with `prefix`, which join() or
  // finish() would put first), the body is compressed with `coding`.
  // Before the first write.
  void compressAbove(size_t threshold, BodyEncoder::Coding coding, std::string prefix);
  // Whether the text reached the threshold and the chunks hold the
  // compressed stream: finish() then gives the body, else join().
  bool compressing() const { return encoder_ != nullptr; }
  // The compressed body: `suffix` goes through the encoder, the stream is
  // ended and the chunks joined; a failure when the encoder failed.
  Result<std::string> finish(std::string_view suffix);

  // Frees every chunk and gives their bytes back; a compressed body starts
  // over as text.
  void clear();

  // The whole body: `prefix`, the pieces, `suffix`. The budget then holds
  // the string's size, handed over with takeReservation().
  std::string join(std::string_view prefix, std::string_view suffix);
  web::AnswerReservation takeReservation() { return std::move(held_); }

 private:
  // The chunk with room for the next piece, or null when the budget refuses
  // a new one.
  std::string* room();
  // Counts what the last piece made the current chunk grow by.
  bool counted();
  // The prefix and the text so far go through the encoder.
  bool startCompressing();
  // `text` through the encoder, what it emits into the chunks.
  bool encoded(std::string_view text);
  // Copies `bytes` into the chunks, filling each before taking the next.
  bool appendBytes(std::string_view bytes);
  // Joins the chunks after `prefix`, freeing each once copied.
  std::string joinChunks(std::string_view prefix, std::string_view suffix);

  std::vector<std::string> chunks_;
  size_t lastCapacity_ = 0;  // of chunks_.back(), as counted
  size_t size_ = 0;          // of the chunks before the last
  web::AnswerReservation held_;

  size_t textSize_ = 0;             // of the text written while it is kept as it is
  size_t compressFrom_ = SIZE_MAX;  // compressAbove()'s threshold
  BodyEncoder::Coding coding_ = BodyEncoder::Coding::kGzip;
  std::string prefix_;
  std::unique_ptr<BodyEncoder> encoder_;  // while compressing
  std::string plain_;                     // a piece of text on its way to the encoder
  std::string packed_;                    // what the encoder emitted for it
};

}  // namespace todo
