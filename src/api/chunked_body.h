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
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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
    std::string* chunk = room();
    if (chunk == nullptr) return false;
    fn(*chunk);
    return counted();
  }

  // Frees every chunk and gives their bytes back.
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

  std::vector<std::string> chunks_;
  size_t lastCapacity_ = 0;  // of chunks_.back(), as counted
  size_t size_ = 0;          // of the chunks before the last
  web::AnswerReservation held_;
};

}  // namespace todo
