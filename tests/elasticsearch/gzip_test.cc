// Gzip streams: round trips, refused input and the output limit, with zlib
// and no server.
#include "elasticsearch/gzip.h"

#include <random>

#include <gtest/gtest.h>
#include <zlib.h>

namespace orvenna::elasticsearch {
namespace {

// A bulk body of service-log-like documents, about `bytes` long.
std::string LogLikeNdjson(size_t bytes) {
  std::string out;
  // The loop passes the target by less than one pair of lines, about 244 bytes, so the extra 1024
  // bytes spare the string a reallocation.
  out.reserve(bytes + 1024);
  for (int k = 0; out.size() < bytes; ++k) {
    out += "{\"index\":{\"_index\":\"logs\"}}\n";
    // Values vary with k but keep their shape: the seconds run from 10 to 59 and logId has seven
    // digits, at most 1999982. The largest body used here, 10 MiB, takes about 43,000 documents,
    // so k * 7919 stays near 341 million and fits an int.
    out += "{\"@timestamp\":\"2021-03-15T10:20:" + std::to_string(10 + k % 50) +
           ".000Z\",\"level\":\"WARNING\",\"logId\":\"" + std::to_string(1000000 + k * 7919 % 999983) +
           "\",\"uri\":\"/api/v1/items/" + std::to_string(k % 977) +
           "\",\"host\":\"web-" + std::to_string(k % 13) + "\",\"clientIp\":\"10.0." + std::to_string(k % 256) +
           "." + std::to_string(k * 31 % 256) + "\",\"optime\":\"0.0" + std::to_string(k % 97) +
           "\",\"errmsg\":\"upstream timed out\",\"source\":\"svc_service\"}\n";
  }
  return out;
}

std::string RandomBytes(size_t n) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 gen(42);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

std::string Compressed(std::string_view text, int level = 6) {
  std::string out;
  // EXPECT rather than ASSERT, as a fatal assertion can't be used in a function that returns a
  // value.
  EXPECT_TRUE(GzipCompress(text, level, &out));
  return out;
}

TEST(GzipTest, RoundTripsAtEveryLevel) {
  const std::pair<const char*, std::string> inputs[] = {
      {"empty", ""},
      {"small", "{\"message\":\"hello\"}\n"},
      {"10 MiB of NDJSON", LogLikeNdjson(size_t{10} << 20)},
      {"1 MiB of random bytes", RandomBytes(size_t{1} << 20)},
  };
  for (const auto& [name, text] : inputs) {
    // -1 is zlib's own default level and 0 stores the data without compressing it.
    for (int level : {-1, 0, 1, 3, 6, 9}) {
      SCOPED_TRACE(std::string(name) + " at level " + std::to_string(level));
      // Both functions append: what *out held before stays in front.
      std::string gz = "prefix";
      ASSERT_TRUE(GzipCompress(text, level, &gz));
      // 6 bytes of prefix, then at least the 10-byte gzip header and the 8-byte trailer.
      ASSERT_GE(gz.size(), 6u + 18u);
      EXPECT_EQ(gz.substr(0, 9), "prefix\x1f\x8b\x08");  // gzip magic, deflate
      std::string back = "before:";
      // The limit is exactly the text's size, so the 7 bytes of "before:" must not count against
      // it.
      ASSERT_TRUE(GzipDecompress(std::string_view(gz).substr(6), &back, text.size()));
      // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text.
      EXPECT_TRUE(back == "before:" + text);
    }
  }
  EXPECT_LT(Compressed(LogLikeNdjson(size_t{1} << 20), 1).size(), size_t{1} << 18);  // it does compress
}

TEST(GzipTest, CompressRefusesALevelOutsideZeroToNine) {
  // -2 and 10 are the nearest refused values, since the round trips above accept -1 to 9.
  for (int level : {-2, 10, 100}) {
    std::string out = "kept";
    EXPECT_FALSE(GzipCompress("text", level, &out)) << level;
    EXPECT_EQ(out, "kept");
  }
}

TEST(GzipTest, DecompressReadsZlibAndConcatenatedMembers) {
  std::string text = LogLikeNdjson(100000);
  // compress2 reads size as the room available and overwrites it with the length used, so it
  // starts at zlib's worst case and the string is cut to fit afterwards.
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string zlib_stream(size, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(zlib_stream.data()), &size,
                      reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 6),
            Z_OK);
  zlib_stream.resize(size);
  std::string out;
  ASSERT_TRUE(GzipDecompress(zlib_stream, &out, text.size()));
  EXPECT_TRUE(out == text);

  // Decompressing appends, so the earlier text has to go before out is used again.
  out.clear();
  ASSERT_TRUE(GzipDecompress(Compressed("first ") + Compressed("second"), &out, 100));
  EXPECT_EQ(out, "first second");
}

TEST(GzipTest, DecompressRefusesTruncatedAndCorruptInput) {
  const std::string small = Compressed("{\"message\":\"hello, hello, hello\"}\n");
  const std::string large = Compressed(LogLikeNdjson(size_t{1} << 20));
  auto flipped = [](std::string s, size_t at) {
    // XOR with a nonzero mask is sure to change the byte; s is a copy, so the valid stream stays
    // intact for the other cases.
    s[at] = static_cast<char>(s[at] ^ 0x55);
    return s;
  };
  // A gzip stream ends with a 4-byte CRC and a 4-byte length, low byte first. Flipping size - 8
  // therefore hits the CRC, and flipping the last byte hits the top of the length.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"not gzip", "{\"message\":\"hello\"}\n"},
      {"header only", small.substr(0, 10)},
      {"large cut in half", large.substr(0, large.size() / 2)},
      {"large without its last byte", large.substr(0, large.size() - 1)},
      {"bad magic", flipped(small, 0)},
      {"bad data", flipped(large, large.size() / 2)},
      {"bad CRC", flipped(small, small.size() - 8)},
      {"bad length", flipped(small, small.size() - 1)},
      {"trailing garbage", small + "garbage"},
  };
  // Every cut of the small stream.
  for (size_t n = 1; n < small.size(); ++n) cases.push_back({"cut at " + std::to_string(n), small.substr(0, n)});
  for (const auto& [name, input] : cases) {
    std::string out = "kept";
    // 10 MiB is far above either text, so a refusal comes from the input and not from the limit.
    EXPECT_FALSE(GzipDecompress(input, &out, size_t{10} << 20)) << name;
    // The large inputs fail only after much of the text could be decoded, so none of that partial
    // output may be left in out.
    EXPECT_EQ(out, "kept") << name;
  }
}

TEST(GzipTest, DecompressRespectsMaxOut) {
  const std::string text = LogLikeNdjson(300000);  // past the first room given to the output
  const std::string gz = Compressed(text);
  struct Case {
    size_t max_out;
    bool ok;
  };
  const Case cases[] = {
      {text.size(), true}, {text.size() + 1, true}, {SIZE_MAX, true},
      {text.size() - 1, false}, {65536, false}, {0, false},
  };
  for (const Case& c : cases) {
    std::string out = "kept";
    EXPECT_EQ(GzipDecompress(gz, &out, c.max_out), c.ok) << c.max_out;
    // The 4 is the length of "kept". The limit covers new bytes only: text.size() is enough
    // although out ends 4 bytes longer, and with SIZE_MAX, adding the old length to the limit
    // would wrap around.
    EXPECT_EQ(out.size(), c.ok ? 4 + text.size() : 4) << c.max_out;
  }
  std::string out;
  // An empty text needs no room, so a limit of 0 still succeeds.
  EXPECT_TRUE(GzipDecompress(Compressed(""), &out, 0));
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace orvenna::elasticsearch
