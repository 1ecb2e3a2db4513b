#include "elasticsearch/gzip.h"

#include <algorithm>
#include <climits>

#include <zlib.h>

namespace orvenna::elasticsearch {
namespace {

// zlib counts what one call may read or write in an unsigned int.
constexpr size_t kMaxChunk = UINT_MAX;
// The least room added when an output fills; past it, the room doubles.
constexpr size_t kMinGrowth = size_t{64} << 10;

// windowBits: 15 (32 KiB window) + 16 writes a gzip header and trailer;
// + 32 reads either a gzip or a zlib header.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kAutoWindowBits = 15 + 32;
constexpr int kMemLevel = 8;

// A z_stream set up for deflate or inflate, ended when it goes away.
class ZStream {
 public:
  enum class Kind { kDeflate, kInflate };

  ZStream(Kind kind, int level) : kind_(kind) {
    int rc = kind == Kind::kDeflate
                 ? deflateInit2(&stream_, level, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY)
                 : inflateInit2(&stream_, kAutoWindowBits);
    ready_ = rc == Z_OK;
  }
  ~ZStream() {
    if (!ready_) return;
    if (kind_ == Kind::kDeflate) {
      deflateEnd(&stream_);
    } else {
      inflateEnd(&stream_);
    }
  }
  ZStream(const ZStream&) = delete;
  ZStream& operator=(const ZStream&) = delete;

  bool ready() const { return ready_; }
  z_stream* get() { return &stream_; }

 private:
  Kind kind_;
  bool ready_ = false;
  z_stream stream_{};
};

// Gives the stream the next piece of `in` once it has used up the last one.
void FeedInput(z_stream* zs, std::string_view in, size_t* fed) {
  if (zs->avail_in != 0 || *fed == in.size()) return;
  size_t n = std::min(in.size() - *fed, kMaxChunk);
  zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + *fed));
  zs->avail_in = static_cast<uInt>(n);
  *fed += n;
}

// Points the stream at the room of *out past the `start + produced` bytes
// already written.
void ProvideOutput(z_stream* zs, std::string* out, size_t start, size_t produced) {
  zs->next_out = reinterpret_cast<Bytef*>(out->data() + start + produced);
  zs->avail_out = static_cast<uInt>(std::min(out->size() - start - produced, kMaxChunk));
}

}  // namespace

bool GzipCompress(std::string_view in, int level, std::string* out) {
  if (level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION) return false;
  ZStream zs(ZStream::Kind::kDeflate, level);
  if (!zs.ready()) return false;
  const size_t start = out->size();
  // Room for the whole stream at once; more only past 4 GiB of input.
  out->resize(start + deflateBound(zs.get(), static_cast<uLong>(in.size())));
  size_t fed = 0;
  for (;;) {
    FeedInput(zs.get(), in, &fed);
    size_t produced = zs.get()->total_out;
    if (out->size() == start + produced) out->resize(start + produced + std::max(produced, kMinGrowth));
    ProvideOutput(zs.get(), out, start, produced);
    int rc = deflate(zs.get(), fed == in.size() ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      out->resize(start);
      return false;
    }
  }
  out->resize(start + zs.get()->total_out);
  return true;
}

bool GzipDecompress(std::string_view in, std::string* out, size_t max_out) {
  if (in.empty()) return false;
  ZStream zs(ZStream::Kind::kInflate, 0);
  if (!zs.ready()) return false;
  const size_t start = out->size();
  size_t fed = 0;
  size_t produced = 0;  // over every member
  auto fail = [&] {
    out->resize(start);
    return false;
  };
  for (;;) {
    FeedInput(zs.get(), in, &fed);
    if (out->size() == start + produced) {
      size_t grow = std::max(produced, kMinGrowth);
      size_t allowed = max_out - produced;
      // One byte of room past max_out tells a stream that is too long.
      out->resize(start + produced + (grow <= allowed ? grow : allowed + 1));
    }
    ProvideOutput(zs.get(), out, start, produced);
    uInt room = zs.get()->avail_out;
    int rc = inflate(zs.get(), Z_NO_FLUSH);
    produced += room - zs.get()->avail_out;
    if (produced > max_out) return fail();
    bool input_left = zs.get()->avail_in != 0 || fed != in.size();
    if (rc == Z_STREAM_END) {
      if (!input_left) break;
      if (inflateReset(zs.get()) != Z_OK) return fail();  // the next gzip member
      continue;
    }
    if (rc == Z_BUF_ERROR && !input_left && zs.get()->avail_out != 0) return fail();  // truncated
    if (rc != Z_OK && rc != Z_BUF_ERROR) return fail();
  }
  out->resize(start + produced);
  return true;
}

}  // namespace orvenna::elasticsearch
