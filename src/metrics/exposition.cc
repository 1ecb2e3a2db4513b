/*
 * Metric lines are built by appending to the caller's string, with no buffer of their own to
 * flush. A sample is written in two steps: StartSample puts down the name, the labels and a space,
 * then Sample adds the number and the line feed. Label values and help texts share one escaping
 * loop, and finite numbers of every type end in AppendChars.
 */
#include "metrics/exposition.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace orvenna::metrics {
namespace {

// Integral doubles in [-2^63, 2^63) convert to int64_t exactly.
constexpr double kTwoTo63 = 9223372036854775808.0;

template <typename T>
void AppendChars(T value, std::string* out) {
  // Enough for the longest results: 20 characters for a 64-bit integer and 24 for a double in
  // shortest form.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
  if (ec == std::errc()) out->append(buf, end);
}

// Appends `text` with backslash and line feed escaped, and the double quote
// as well when `quote_too`.
void AppendEscaped(std::string_view text, bool quote_too, std::string* out) {
  for (char c : text) {
    switch (c) {
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '"':
        if (quote_too) {
          out->append("\\\"");
        } else {
          out->push_back(c);
        }
        break;
      default: out->push_back(c);
    }
  }
}

}  // namespace

void AppendLabelValue(std::string_view value, std::string* out) { AppendEscaped(value, true, out); }

void AppendHelp(std::string_view help, std::string* out) { AppendEscaped(help, false, out); }

void AppendNumber(double value, std::string* out) {
  if (std::isnan(value)) {
    out->append("NaN");
  } else if (std::isinf(value)) {
    out->append(value > 0 ? "+Inf" : "-Inf");
  } else if (value == std::trunc(value) && value >= -kTwoTo63 && value < kTwoTo63) {
    // Left to to_chars, the double 1000000 would come out as "1e+06"; the cast gives plain digits.
    // Negative zero becomes "0".
    AppendChars(static_cast<int64_t>(value), out);
  } else {
    AppendChars(value, out);
  }
}

void AppendNumber(uint64_t value, std::string* out) { AppendChars(value, out); }

void AppendNumber(int64_t value, std::string* out) { AppendChars(value, out); }

void TextWriter::Header(std::string_view name, std::string_view help, std::string_view type) {
  out_->append("# HELP ").append(name).push_back(' ');
  AppendHelp(help, out_);
  out_->append("\n# TYPE ").append(name).push_back(' ');
  out_->append(type).push_back('\n');
}

void TextWriter::StartSample(std::string_view name, std::string_view suffix,
                             std::span<const std::string> names,
                             std::span<const std::string> values, std::string_view le) {
  out_->append(name).append(suffix);
  if (!names.empty() || !le.empty()) {
    // Opens the braces before the first label and turns into a comma after it, so a sample with
    // only le still gets {le="5"}. With neither labels nor le, no braces are written.
    char separator = '{';
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
      out_->push_back(separator);
      out_->append(names[i]).append("=\"");
      AppendLabelValue(values[i], out_);
      out_->push_back('"');
      separator = ',';
    }
    if (!le.empty()) {
      out_->push_back(separator);
      out_->append("le=\"").append(le).push_back('"');
    }
    out_->push_back('}');
  }
  out_->push_back(' ');
}

}  // namespace orvenna::metrics
