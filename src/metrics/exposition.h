// The Prometheus text exposition format, version 0.0.4: escaping, numbers
// and the HELP, TYPE and sample lines. The registry writes its families with
// a TextWriter; the functions are pure and any thread may call them. A
// TextWriter appends to a string its caller owns, one thread at a time.
#ifndef ORVENNA_METRICS_EXPOSITION_H_
#define ORVENNA_METRICS_EXPOSITION_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvenna::metrics {

// The Content-Type of a /metrics answer in this format.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Appends a label value with backslash, double quote and line feed written
// as \\, \" and \n.
void AppendLabelValue(std::string_view value, std::string* out);
// Appends a HELP text with backslash and line feed written as \\ and \n.
void AppendHelp(std::string_view help, std::string* out);

// Appends a sample value as Prometheus reads it: +Inf, -Inf, NaN; integral
// values in [-2^63, 2^63) as plain digits; others in the shortest form,
// plain or with an exponent, that reads back to the same double ("0.25",
// "1e-07", "1e+300").
void AppendNumber(double value, std::string* out);
void AppendNumber(uint64_t value, std::string* out);
void AppendNumber(int64_t value, std::string* out);

// Writes families line by line. Names and label names are written as given:
// the registry has checked them.
class TextWriter {
 public:
  explicit TextWriter(std::string* out) : out_(out) {}

  // The "# HELP" and "# TYPE" lines that open a family; `type` is
  // "counter", "gauge" or "histogram".
  void Header(std::string_view name, std::string_view help, std::string_view type);

  // One sample line: <name><suffix>{<names[i]>="<values[i]>",...} <value>.
  // `le`, when not empty, is added as the last label (histogram buckets).
  template <typename Number>
  void Sample(std::string_view name, std::string_view suffix, std::span<const std::string> names,
              std::span<const std::string> values, std::string_view le, Number value) {
    StartSample(name, suffix, names, values, le);
    AppendNumber(value, out_);
    out_->push_back('\n');
  }

 private:
  void StartSample(std::string_view name, std::string_view suffix,
                   std::span<const std::string> names, std::span<const std::string> values,
                   std::string_view le);

  std::string* out_;
};

}  // namespace orvenna::metrics

#endif  // ORVENNA_METRICS_EXPOSITION_H_
