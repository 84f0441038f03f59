#include "codec/compression.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace todo {
namespace {

constexpr int kGzipLevel = 5;
constexpr int kBrotliQuality = 4;
constexpr int kBrotliWindowBits = 20;
// What a coder writes into at a time before it is appended to the output.
constexpr size_t kOutStep = 16 * 1024;

// An encoder's state is a few large blocks: gzip's about 260 KiB in four,
// Brotli's at quality 4 up to a MiB or so (its hash table alone is
// 512 KiB). Freed, they go back to the system (blocks over 256 KiB are
// mapped on their own, see M_MMAP_THRESHOLD in main.cpp, and the heap's top
// is trimmed), so each compressed answer would fault in fresh pages for
// them: 50 us for gzip and 150-350 us for Brotli on an answer of 1 to
// 64 KiB, against 5-60 us with the pages kept. Each thread keeps the blocks
// its encoders freed, up to kKeptBytes, for its next encoder (the threads
// that answer compress, each one answer at a time).
constexpr size_t kKeptBytes = 2 * 1024 * 1024;
// Room before each block for its size (free() is given only the pointer),
// keeping the block 16-byte aligned.
constexpr size_t kBlockHeader = 16;

class KeptBlocks {
 public:
  ~KeptBlocks() {
    for (const Block& b : blocks_) std::free(b.base);
  }
  static void* allocate(void* /*opaque*/, size_t size) {
    KeptBlocks& kept = forThisThread();
    for (size_t i = kept.blocks_.size(); i-- > 0;) {
      if (kept.blocks_[i].size == size) {
        char* base = kept.blocks_[i].base;
        kept.bytes_ -= size;
        kept.blocks_.erase(kept.blocks_.begin() + static_cast<std::ptrdiff_t>(i));
        return base + kBlockHeader;
      }
    }
    char* base = static_cast<char*>(std::malloc(size + kBlockHeader));
    if (base == nullptr) return nullptr;
    std::memcpy(base, &size, sizeof size);
    return base + kBlockHeader;
  }
  static void release(void* /*opaque*/, void* block) {
    if (block == nullptr) return;
    char* base = static_cast<char*>(block) - kBlockHeader;
    size_t size = 0;
    std::memcpy(&size, base, sizeof size);
    if (size > kKeptBytes) return std::free(base);
    // The latest encoder's blocks are the ones kept: the oldest make room.
    KeptBlocks& kept = forThisThread();
    kept.blocks_.push_back({base, size});
    kept.bytes_ += size;
    while (kept.bytes_ > kKeptBytes) {
      kept.bytes_ -= kept.blocks_.front().size;
      std::free(kept.blocks_.front().base);
      kept.blocks_.erase(kept.blocks_.begin());
    }
  }

 private:
  struct Block {
    char* base;
    size_t size;
  };
  static KeptBlocks& forThisThread() {
    thread_local KeptBlocks kept;
    return kept;
  }
  std::vector<Block> blocks_;
  size_t bytes_ = 0;
};

class GzipEncoder final : public BodyEncoder {
 public:
  Status start() {
    zs_.zalloc = [](voidpf, uInt items, uInt size) {
      return KeptBlocks::allocate(nullptr, static_cast<size_t>(items) * size);
    };
    zs_.zfree = [](voidpf, voidpf block) { KeptBlocks::release(nullptr, block); };
    if (deflateInit2(&zs_, kGzipLevel, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Status::Failure("cannot start gzip");
    }
    started_ = true;
    return Status::Ok();
  }
  ~GzipEncoder() override {
    if (started_) deflateEnd(&zs_);
  }
  Status write(std::string_view in, std::string& out) override { return run(in, Z_NO_FLUSH, out); }
  Status finish(std::string& out) override { return run({}, Z_FINISH, out); }

 private:
  Status run(std::string_view in, int flush, std::string& out) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(buffer_.get());
      zs_.avail_out = static_cast<uInt>(kOutStep);
      const int rc = deflate(&zs_, flush);
      out.append(buffer_.get(), kOutStep - zs_.avail_out);
      if (rc == Z_STREAM_ERROR) return Status::Failure("gzip failed");
      if (flush == Z_FINISH ? rc == Z_STREAM_END : zs_.avail_out != 0) return Status::Ok();
    }
  }

  z_stream zs_{};
  bool started_ = false;
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kOutStep);
};

class BrotliEncoder final : public BodyEncoder {
 public:
  Status start() {
    if (!state_) return Status::Failure("cannot start Brotli");
    BrotliEncoderSetParameter(state_.get(), BROTLI_PARAM_QUALITY, kBrotliQuality);
    BrotliEncoderSetParameter(state_.get(), BROTLI_PARAM_LGWIN, kBrotliWindowBits);
    BrotliEncoderSetParameter(state_.get(), BROTLI_PARAM_MODE, BROTLI_MODE_TEXT);
    return Status::Ok();
  }
  Status write(std::string_view in, std::string& out) override {
    return run(in, BROTLI_OPERATION_PROCESS, out);
  }
  Status finish(std::string& out) override { return run({}, BROTLI_OPERATION_FINISH, out); }

 private:
  Status run(std::string_view in, BrotliEncoderOperation op, std::string& out) {
    size_t availIn = in.size();
    const auto* nextIn = reinterpret_cast<const uint8_t*>(in.data());
    for (;;) {
      size_t availOut = kOutStep;
      auto* nextOut = reinterpret_cast<uint8_t*>(buffer_.get());
      const bool ok = BrotliEncoderCompressStream(state_.get(), op, &availIn, &nextIn, &availOut,
                                                  &nextOut, nullptr) != 0;
      out.append(buffer_.get(), kOutStep - availOut);
      if (!ok) return Status::Failure("Brotli failed");
      const bool more = BrotliEncoderHasMoreOutput(state_.get()) != 0;
      if (op == BROTLI_OPERATION_FINISH ? BrotliEncoderIsFinished(state_.get()) != 0
                                        : availIn == 0 && !more) {
        return Status::Ok();
      }
    }
  }

  std::unique_ptr<BrotliEncoderState, void (*)(BrotliEncoderState*)> state_{
      BrotliEncoderCreateInstance(KeptBlocks::allocate, KeptBlocks::release, nullptr),
      BrotliEncoderDestroyInstance};
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kOutStep);
};

}  // namespace

Result<std::unique_ptr<BodyEncoder>> BodyEncoder::Start(Coding coding) {
  if (coding == Coding::kGzip) {
    auto encoder = std::make_unique<GzipEncoder>();
    if (Status st = encoder->start(); !st.ok()) return st;
    return std::unique_ptr<BodyEncoder>(std::move(encoder));
  }
  auto encoder = std::make_unique<BrotliEncoder>();
  if (Status st = encoder->start(); !st.ok()) return st;
  return std::unique_ptr<BodyEncoder>(std::move(encoder));
}

Result<std::string> encodeBody(BodyEncoder::Coding coding, std::string_view body) {
  Result<std::unique_ptr<BodyEncoder>> encoder = BodyEncoder::Start(coding);
  if (!encoder.ok()) return encoder.status();
  std::string out;
  out.reserve(body.size() / 4 + 64);
  if (Status st = (*encoder)->write(body, out); !st.ok()) return st;
  if (Status st = (*encoder)->finish(out); !st.ok()) return st;
  return out;
}

}  // namespace todo
