/*
 * Splices a decimal sequence number into fixed text to make input lines, and a topic as well to
 * make the documents expected of them. The document pieces are written out by hand beside the line
 * patterns, so a change to a pattern needs the same change in its pieces, or matching fails. The
 * matcher consumes a document from the front, piece by piece, and takes what is left between the
 * last two pieces as the topic.
 */
#include "bench_lines.h"

#include <charconv>
#include <utility>

namespace orvenna::bench {
namespace {

constexpr std::string_view kSeq = "{seq}";

constexpr std::string_view kServicePattern =
    "WARNING: 21-03-15 10:20:30 [w.php:12] errno[0] logId[{seq}] uri[/a] refer[] cookie[k=v] "
    "ua[agent] host[h1] clientIp[c1] optime[0.5] request_params[a=b] errmsg[bad]";
constexpr std::string_view kDefaultPattern =
    "127.0.0.1 - - [15/Mar/2021:10:20:30 +0000] \"GET /index.html?line={seq} HTTP/1.1\" 200 612 \"-\" "
    "\"Mozilla/5.0\"";

// Not idempotent: "/a" becomes "\/a", and a second pass would make it "\\/a".
std::string EscapedSlashes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '/') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string LinePattern(int lines) {
  return std::string(lines == kServiceLines ? kServicePattern : kDefaultPattern);
}

std::string Line(int lines, int64_t seq) {
  std::string_view pattern = lines == kServiceLines ? kServicePattern : kDefaultPattern;
  // Both patterns must hold the mark, as the result of find is used unchecked.
  size_t at = pattern.find(kSeq);
  std::string line(pattern.substr(0, at));
  line.append(std::to_string(seq)).append(pattern.substr(at + kSeq.size()));
  return line;
}

DocumentTemplate ServiceDocument(int lines) {
  if (lines == kServiceLines) {
    return {R"({"clientIp":"c1","cookie":"k=v","created_at":"2021-03-15T10:20:30Z","errmsg":"bad","errno":"0",)"
            R"("host":"h1","level":"WARNING","logId":")",
            R"(","optime":"0.5","project":"zorbel-service","refer":"","request_params":"a=b","source":"orvennas",)"
            R"("topic":")",
            R"(","ua":"agent","uri":"/a"})"};
  }
  return {R"({"message":"127.0.0.1 - - [15/Mar/2021:10:20:30 +0000] \"GET /index.html?line=)",
          R"( HTTP/1.1\" 200 612 \"-\" \"Mozilla/5.0\"","source":"orvennas","topic":")", R"("})"};
}

DocumentTemplate WithEscapedSlashes(const DocumentTemplate& t) {
  return {EscapedSlashes(t.before_seq), EscapedSlashes(t.before_topic), EscapedSlashes(t.after_topic)};
}

std::string Document(const DocumentTemplate& t, int64_t seq, std::string_view topic) {
  std::string doc = t.before_seq;
  doc.append(std::to_string(seq)).append(t.before_topic).append(topic).append(t.after_topic);
  return doc;
}

DocumentMatcher::DocumentMatcher(DocumentTemplate t, std::vector<std::string> topics, int64_t lines_per_topic)
    : template_(std::move(t)), topics_(std::move(topics)), lines_per_topic_(lines_per_topic) {}

std::optional<LineOf> DocumentMatcher::Match(std::string_view doc) const {
  const DocumentTemplate& t = template_;
  if (!doc.starts_with(t.before_seq)) return std::nullopt;
  doc.remove_prefix(t.before_seq.size());
  LineOf line;
  auto [end, error] = std::from_chars(doc.data(), doc.data() + doc.size(), line.seq);
  const size_t digits = static_cast<size_t>(end - doc.data());
  // With 100 lines per topic, "42" passes while "100" and "042" are refused; a lone "0" stays
  // valid. Empty or overflowing input sets error.
  if (error != std::errc() || line.seq < 0 || line.seq >= lines_per_topic_ || (digits > 1 && doc[0] == '0')) {
    return std::nullopt;
  }
  doc.remove_prefix(digits);
  // The size test comes first because in a short document the two pieces could overlap, and the
  // length computed below would wrap around.
  if (doc.size() < t.before_topic.size() + t.after_topic.size() || !doc.starts_with(t.before_topic) ||
      !doc.ends_with(t.after_topic)) {
    return std::nullopt;
  }
  doc = doc.substr(t.before_topic.size(), doc.size() - t.before_topic.size() - t.after_topic.size());
  // Topics compare whole, so "t1" never matches "t10"; of duplicates the first index wins.
  for (line.topic = 0; line.topic < topics_.size(); ++line.topic) {
    if (topics_[line.topic] == doc) return line;
  }
  return std::nullopt;
}

}  // namespace orvenna::bench
