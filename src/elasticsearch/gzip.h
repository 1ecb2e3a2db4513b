// Gzip streams for request bodies and answers, with zlib. The functions
// append to a string the caller owns; each call makes and frees its own
// zlib stream, so any thread may call them at any time.
#ifndef ORVENNA_ELASTICSEARCH_GZIP_H_
#define ORVENNA_ELASTICSEARCH_GZIP_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace orvenna::elasticsearch {

// Appends to *out `in` as one gzip stream at `level` (0 to 9; -1 is zlib's
// default, 6). False, with *out as it was, for a level outside that range
// or when zlib fails.
bool GzipCompress(std::string_view in, int level, std::string* out);

// Appends to *out what the gzip or zlib stream `in` holds (gzip members one
// after another are read as one text). False, with *out as it was, when
// `in` is empty, truncated or corrupt, or would give more than `max_out`
// bytes.
bool GzipDecompress(std::string_view in, std::string* out, size_t max_out);

}  // namespace orvenna::elasticsearch

#endif  // ORVENNA_ELASTICSEARCH_GZIP_H_
