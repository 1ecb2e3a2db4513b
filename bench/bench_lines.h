// The benchmarks' lines and documents: a default line and a service line,
// each holding a sequence number, as the producer writes them, and the
// document the service writes of each, in pieces around that number and the
// topic, so that a counting endpoint checks every document it takes against
// the expected one without building it. Plain values and pure functions:
// any thread may call them.
#ifndef ORVENNA_BENCH_BENCH_LINES_H_
#define ORVENNA_BENCH_BENCH_LINES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvenna::bench {

// The lines of a run's topics: service warning lines (split into fields by
// the service) or lines kept whole. A topic's name says which.
enum Lines { kDefaultLines = 0, kServiceLines = 1 };

// The line of `lines` with sequence number `seq`: the default line holds it
// in its request's query (".../index.html?line=<seq>"), the service line as
// its logId.
std::string Line(int lines, int64_t seq);
// The same with "{seq}" where the number goes.
std::string LinePattern(int lines);

// A document in three pieces: the number goes between the first two, the
// topic between the last two.
struct DocumentTemplate {
  std::string before_seq;
  std::string before_topic;
  std::string after_topic;
};

// The service's document of the lines of `lines` (with TZ=UTC).
DocumentTemplate ServiceDocument(int lines);
// `t` with every "/" written "\/", as rsyslog's JSON encoder writes it (the
// same JSON string).
DocumentTemplate WithEscapedSlashes(const DocumentTemplate& t);

std::string Document(const DocumentTemplate& t, int64_t seq, std::string_view topic);

// Where a document that matches came from.
struct LineOf {
  size_t topic = 0;  // its place in the topics
  int64_t seq = 0;
};

// Matches documents against one template and a run's topics, byte for
// byte: the pieces, a number written as the producer writes it (no leading
// zero) below `lines_per_topic`, and one of the topics.
class DocumentMatcher {
 public:
  DocumentMatcher(DocumentTemplate t, std::vector<std::string> topics, int64_t lines_per_topic);
  std::optional<LineOf> Match(std::string_view document) const;
  const DocumentTemplate& document() const { return template_; }
  const std::vector<std::string>& topics() const { return topics_; }

 private:
  const DocumentTemplate template_;
  const std::vector<std::string> topics_;
  const int64_t lines_per_topic_;
};

}  // namespace orvenna::bench

#endif  // ORVENNA_BENCH_BENCH_LINES_H_
