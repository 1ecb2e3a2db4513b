// NodeCeiling: what a search node can take at all, without the service:
// pre-built bulk bodies of the benchmark's documents (default lines, 2 MiB
// each, at-least-once ids) posted straight to the node over 1 to 16
// connections at once, each a thread with a libcurl handle of its own, into
// a fresh index per try (counted after, then deleted). The caller owns the
// bodies; one thread runs a measurement at a time.
#ifndef ORVENNA_BENCH_NODE_CEILING_H_
#define ORVENNA_BENCH_NODE_CEILING_H_

#include <cstdint>
#include <string>
#include <vector>

namespace orvenna::bench {

// Bulk bodies of `documents` default-line documents from the topic
// `topic` (lines 0 to documents-1 of partition 0), each at most
// `body_bytes`; action lines name the id and no index (the request's path
// does).
std::vector<std::string> CeilingBodies(int64_t documents, const std::string& topic,
                                       size_t body_bytes = size_t{2} << 20);

// One try: every body posted once over `connections` connections.
struct CeilingTry {
  int connections = 0;
  int64_t taken = 0;     // documents the answers say were taken
  int64_t refused = 0;   // documents refused or asked for again (429), not sent again
  int64_t counted = -1;  // the index's _count after a refresh; -1: none came
  double seconds = 0;    // from the first post to the last answer
  double docs_per_s() const { return seconds > 0 ? static_cast<double>(taken) / seconds : 0; }
  std::string error;     // a request that failed as a whole, or a count that differs
};

// Posts `bodies` to <node_url>/<index>/_bulk over `connections` at once,
// counts the index, and deletes it.
CeilingTry PostToNode(const std::string& node_url, const std::string& index, const std::vector<std::string>& bodies,
                      int connections);

// The best of tries at each of `connections` (1, 2, 4, 8, 16), each into
// an index "<index_prefix>-<connections>"; all tries in `tries`.
CeilingTry NodeCeiling(const std::string& node_url, const std::string& index_prefix,
                       const std::vector<std::string>& bodies, std::vector<CeilingTry>* tries = nullptr,
                       const std::vector<int>& connections = {1, 2, 4, 8, 16});

}  // namespace orvenna::bench

#endif  // ORVENNA_BENCH_NODE_CEILING_H_
