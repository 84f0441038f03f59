/*
 * Undoes the codings of a request body one layer at a time, each in pieces of bounded size.
 * parseContentCodings() turns the header lines into a list with the last applied coding first, and
 * ContentDecoder works through that list. Its piece() creates the layer for the current coding and
 * lets it read in_ and append to out_. When a layer ends, finishLayer() makes its output the input
 * of the next. step() and run() differ only in when they stop calling piece(), and decodeContent()
 * ties parsing and decoding together for a single header value.
 */
#include "web/content_coding.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>

#include "common/text.h"

namespace todo::web {
namespace {

using Clock = std::chrono::steady_clock;

// What one piece of decoding reads and writes at most: a few tens of
// microseconds of work whatever the coding and the bytes.
constexpr size_t kPiece = 64 * 1024;

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// HTTP's "deflate" is a zlib stream, but some clients send raw deflate; a
// zlib stream starts with a header whose check bits make it recognisable.
bool looksLikeZlib(std::string_view in) {
  if (in.size() < 2) return false;
  const auto cmf = static_cast<unsigned char>(in[0]);
  const auto flg = static_cast<unsigned char>(in[1]);
  // The low four bits of the first byte name the method (8 is deflate), the high four the window
  // size, and the two bytes read as one big-endian number must be a multiple of 31. For 0x78 0x9C
  // that number is 30876 = 31 * 996, so it passes.
  return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

}  // namespace

// One layer being undone: each run() reads at most kPiece bytes of `in`
// from where the last stopped and appends at most kPiece bytes to `out`.
class ContentDecoder::Layer {
 public:
  enum class Result { kMore, kEnd, kFailed };
  virtual ~Layer() = default;
  virtual Result run(std::string_view in, std::string& out, std::string& failure) = 0;

 protected:
  // Advances only by what the library consumed, so it never passes the end of `in`. It is an index
  // into the same input on each call, so that input must not change while the layer lives.
  size_t pos_ = 0;  // of `in`, read so far
};

namespace {

// gzip (windowBits 16+15) or zlib/raw deflate through zlib's inflate.
class InflateLayer final : public ContentDecoder::Layer {
 public:
  InflateLayer(int windowBits, bool gzip) : gzip_(gzip) {
    started_ = inflateInit2(&zs_, windowBits) == Z_OK;
  }
  ~InflateLayer() override {
    if (started_) inflateEnd(&zs_);
  }
  InflateLayer(const InflateLayer&) = delete;
  InflateLayer& operator=(const InflateLayer&) = delete;

  Result run(std::string_view in, std::string& out, std::string& failure) override {
    const char* name = gzip_ ? "gzip" : "deflate";
    if (!started_) {
      failure = "cannot start inflate";
      return Result::kFailed;
    }
    // Zero once all input is read. Such a call still matters: it fetches output the library kept
    // back when the last piece filled up.
    const size_t feed = std::min(kPiece, in.size() - pos_);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + pos_));
    zs_.avail_in = static_cast<uInt>(feed);
    const size_t used = out.size();
    out.resize(used + kPiece);
    zs_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs_.avail_out = static_cast<uInt>(kPiece);
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    // Cuts the buffer back to what was written: with 60000 of the 65536 bytes still free, 5536
    // stay.
    out.resize(used + (kPiece - zs_.avail_out));
    // Bytes inflate left unread are offered again next time: of 1000 fed with 200 left over, the
    // position moves by 800.
    pos_ += feed - zs_.avail_in;
    const bool allRead = pos_ == in.size();
    if (rc == Z_STREAM_END) {
      if (allRead) return Result::kEnd;
      // gzip bodies may be several members one after the other.
      if (gzip_ && inflateReset(&zs_) == Z_OK) return Result::kMore;
      failure = std::string("invalid ") + name + " body: data after the stream";
      return Result::kFailed;
    }
    // Z_BUF_ERROR means no progress was possible. With all input read and the stream not ended,
    // more calls cannot help, so the body is incomplete; an empty body ends here too.
    if (rc == Z_BUF_ERROR && allRead) {
      failure = std::string(name) + " body is cut short";
      return Result::kFailed;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      failure = std::string("invalid ") + name +
                " body: " + (zs_.msg != nullptr ? zs_.msg : "data error");
      return Result::kFailed;
    }
    return Result::kMore;
  }

 private:
  z_stream zs_{};
  bool started_ = false;
  const bool gzip_;
};

class BrotliLayer final : public ContentDecoder::Layer {
 public:
  BrotliLayer() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliLayer() override {
    if (state_ != nullptr) BrotliDecoderDestroyInstance(state_);
  }
  BrotliLayer(const BrotliLayer&) = delete;
  BrotliLayer& operator=(const BrotliLayer&) = delete;

  Result run(std::string_view in, std::string& out, std::string& failure) override {
    if (state_ == nullptr) {
      failure = "cannot start Brotli decoder";
      return Result::kFailed;
    }
    const size_t feed = std::min(kPiece, in.size() - pos_);
    size_t availIn = feed;
    const auto* nextIn = reinterpret_cast<const uint8_t*>(in.data() + pos_);
    const size_t used = out.size();
    out.resize(used + kPiece);
    size_t availOut = kPiece;
    auto* nextOut = reinterpret_cast<uint8_t*>(out.data() + used);
    const BrotliDecoderResult rc =
        BrotliDecoderDecompressStream(state_, &availIn, &nextIn, &availOut, &nextOut, nullptr);
    out.resize(used + (kPiece - availOut));
    pos_ += feed - availIn;
    switch (rc) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Unlike gzip, a Brotli body is one stream, so bytes after its end are an error.
        if (pos_ != in.size()) {
          failure = "invalid br body: data after the stream";
          return Result::kFailed;
        }
        return Result::kEnd;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        return Result::kMore;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The decoder asks for more after each 64 KiB piece of a longer body; only when nothing is
        // left to feed is the body incomplete.
        if (pos_ < in.size()) return Result::kMore;
        failure = "br body is cut short";
        return Result::kFailed;
      default:
        failure = std::string("invalid br body: ") +
                  BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_));
        return Result::kFailed;
    }
  }

 private:
  BrotliDecoderState* state_;
};

}  // namespace

// Several header lines count as one list, in the order given. A refusal empties `undo`, so a
// refused list never carries a partial set of codings.
CodingList parseContentCodings(std::span<const std::string_view> headerLines) {
  CodingList list;
  for (std::string_view line : headerLines) {
    for (;;) {
      const size_t comma = line.find(',');
      const std::string_view coding = trimBlanks(line.substr(0, comma));
      if (equalsIgnoreCase(coding, "gzip")) {
        list.undo.push_back(ContentCoding::kGzip);
      } else if (equalsIgnoreCase(coding, "deflate")) {
        list.undo.push_back(ContentCoding::kDeflate);
      } else if (equalsIgnoreCase(coding, "br") || equalsIgnoreCase(coding, "brotli")) {
        list.undo.push_back(ContentCoding::kBrotli);
      } else if (!coding.empty() && !equalsIgnoreCase(coding, "identity")) {
        list.undo.clear();
        list.refusal = "Unsupported Media Type";
        return list;
      }
      // Checked after each item, so the fifth coding is refused at once. "identity" and empty
      // items add nothing and do not count.
      if (list.undo.size() > kMaxContentCodings) {
        list.undo.clear();
        list.refusal = "Unsupported Media Type: more than " + std::to_string(kMaxContentCodings) +
                       " content codings";
        return list;
      }
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  // "gzip, br" was read as gzip, then br; reversed, br is undone first, which uncovers the gzip
  // data.
  std::reverse(list.undo.begin(), list.undo.end());
  return list;
}

ContentDecoder::ContentDecoder(std::vector<ContentCoding> undo, std::string body, size_t limit)
    : undo_(std::move(undo)), in_(std::move(body)), limit_(limit) {}

ContentDecoder::~ContentDecoder() = default;

// Counts capacity, not size, because out_ grows by a whole piece before each run and is then cut
// back without giving memory up.
size_t ContentDecoder::held() const { return in_.capacity() + out_.capacity(); }

// The clock is read after a piece, so even a slice of zero makes progress, and the slice can be
// overrun by one piece.
ContentDecoder::Step ContentDecoder::step(std::chrono::microseconds slice) {
  const Clock::time_point until = Clock::now() + slice;
  for (;;) {
    const Step s = piece();
    if (s != Step::kMore || Clock::now() >= until) return s;
  }
}

ContentDecoder::Step ContentDecoder::run() {
  for (;;) {
    const Step s = piece();
    if (s != Step::kMore) return s;
  }
}

// With no codings at all this reports kDone at once and in_ is still the body as given. The layer
// is created only when its turn comes, since the choice between zlib and raw deflate looks at the
// first bytes of in_, which may be the output of the layer before.
ContentDecoder::Step ContentDecoder::piece() {
  if (next_ == undo_.size()) return Step::kDone;
  if (!layer_) {
    switch (undo_[next_]) {
      case ContentCoding::kGzip:
        // Adding 16 makes zlib expect a gzip wrapper; below, a plain MAX_WBITS expects a zlib
        // header and a negative one raw deflate without header or checksum.
        layer_ = std::make_unique<InflateLayer>(16 + MAX_WBITS, true);
        break;
      case ContentCoding::kDeflate:
        layer_ = std::make_unique<InflateLayer>(looksLikeZlib(in_) ? MAX_WBITS : -MAX_WBITS, false);
        break;
      case ContentCoding::kBrotli:
        layer_ = std::make_unique<BrotliLayer>();
        break;
    }
    out_.clear();
  }
  // The size is compared before the result, so a layer that ends in the same piece that passes the
  // limit is still refused. Output of exactly `limit_` bytes is accepted; out_ can exceed the
  // limit by at most one piece.
  const Layer::Result r = layer_->run(in_, out_, failure_);
  // Stopped as soon as a layer passes the limit: the rest is never decoded.
  if (out_.size() > limit_) return Step::kTooLarge;
  if (r == Layer::Result::kFailed) return Step::kFailed;
  if (r == Layer::Result::kMore) return Step::kMore;
  return finishLayer();
}

ContentDecoder::Step ContentDecoder::finishLayer() {
  layer_.reset();
  in_.swap(out_);
  // Swapping with a temporary frees the old input, where clear() would keep its capacity and
  // held() would go on counting it.
  std::string().swap(out_);
  ++next_;
  return next_ == undo_.size() ? Step::kDone : Step::kMore;
}

DecodedBody decodeContent(std::string_view contentEncoding, std::string body, size_t limit) {
  const std::string_view lines[] = {contentEncoding};
  CodingList list = parseContentCodings(lines);
  DecodedBody out;
  if (!list.refusal.empty()) {
    out.step = ContentDecoder::Step::kFailed;
    out.failure = std::move(list.refusal);
    return out;
  }
  ContentDecoder decoder(std::move(list.undo), std::move(body), limit);
  out.step = decoder.run();
  switch (out.step) {
    case ContentDecoder::Step::kDone:
      out.body = decoder.take();
      break;
    case ContentDecoder::Step::kTooLarge:
      out.failure = "decoded body is larger than " + std::to_string(limit) + " bytes";
      break;
    // Only kFailed gets here, as run() does not return kMore.
    default:
      out.failure = decoder.failure();
      break;
  }
  return out;
}

}  // namespace todo::web
