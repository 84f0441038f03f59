// Which answers are compressed: what the operator allows (ANSWER_COMPRESSION)
// and what the caller accepts (Accept-Encoding). Off unless configured: with
// no coding allowed, every answer is sent as it is.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace todo::web {

enum class AnswerCoding { kIdentity, kGzip, kBrotli };

// "gzip", "br"; "" for identity.
std::string_view answerCodingName(AnswerCoding coding);

struct AnswerCompression {
  // The codings allowed, the first preferred when the caller accepts
  // several as well; empty: no answer is compressed.
  std::vector<AnswerCoding> codings;
  // Bodies shorter than this are sent as they are: below a packet or two,
  // compressing saves less than it costs.
  size_t minBytes = kDefaultMinBytes;

  static constexpr size_t kDefaultMinBytes = 1024;

  bool on() const { return !codings.empty(); }
  // Whether a body of `size` bytes is compressed when the caller accepts it
  // (such an answer carries "Vary: Accept-Encoding" whether or not it is).
  bool eligible(size_t size) const { return on() && size >= minBytes; }
};

// The coding to answer with for a request's Accept-Encoding (all its lines
// joined with commas): the allowed coding with the highest weight ("q")
// above 0, the operator's order breaking ties; "*" stands for any coding
// not listed. Identity when none is acceptable or the header is absent.
AnswerCoding chooseAnswerCoding(const AnswerCompression& allowed, std::string_view acceptEncoding);

}  // namespace todo::web
