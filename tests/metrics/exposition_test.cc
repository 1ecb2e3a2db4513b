/*
 * Checks the Prometheus text that the metrics registry produces, from single escaped strings and
 * numbers up to whole families. Most cases fill a new registry and compare its complete text, so
 * the order of lines, the headers and the escaping are all fixed at once. The last test hands such
 * a text to promtool, when that is installed, so that a second reader judges the format. Helpers
 * at the top wrap the appending functions, and those further down find and run the program.
 */
#include "metrics/exposition.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "metrics/metrics.h"
#include "support/process.h"

namespace orvenna::metrics {
namespace {

// Begins with an empty string, so the comparison sees just what was appended.
std::string LabelValue(std::string_view s) {
  std::string out;
  AppendLabelValue(s, &out);
  return out;
}

std::string Help(std::string_view s) {
  std::string out;
  AppendHelp(s, &out);
  return out;
}

// A template, so that the value reaches AppendNumber with its own type. Passed as a double,
// 18446744073709551615 would already be rounded to 2^64.
template <typename T>
std::string Number(T value) {
  std::string out;
  AppendNumber(value, &out);
  return out;
}

TEST(ExpositionTest, EscapesLabelValuesAndHelp) {
  // Backslash and newline are escaped in both places, the double quote only in label values, where
  // it would end the value. The input of backslash, quote and newline therefore becomes six
  // characters as a label and five as help.
  struct Case {
    std::string_view in, label, help;
  } cases[] = {
      {"", "", ""},
      {"plain topic-a.v2", "plain topic-a.v2", "plain topic-a.v2"},
      {R"(C:\logs)", R"(C:\\logs)", R"(C:\\logs)"},
      {R"(say "hi")", R"(say \"hi\")", R"(say "hi")"},
      {"line one\nline two", R"(line one\nline two)", R"(line one\nline two)"},
      {R"(a \n that is text)", R"(a \\n that is text)", R"(a \\n that is text)"},
      {"\\\"\n", R"(\\\"\n)", R"(\\"\n)"},
      {"tab\tand cr\r stay", "tab\tand cr\r stay", "tab\tand cr\r stay"},
      {"é € ✓", "é € ✓", "é € ✓"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(LabelValue(c.in), c.label);
    EXPECT_EQ(Help(c.in), c.help);
  }
}

TEST(ExpositionTest, FormatsNumbersAsPrometheusReadsThem) {
  const double inf = std::numeric_limits<double>::infinity();
  // Whole numbers in the int64 range are written out in full, so 1e18 has no exponent, while 1e20
  // gets one. Negative zero loses its sign.
  struct Case {
    double in;
    std::string_view want;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-42, "-42"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {1e-7, "1e-07"},
      {1.5e300, "1.5e+300"},
      {9007199254740993.0, "9007199254740992"},  // 2^53 + 1 is not a double
      {1e18, "1000000000000000000"},
      {-9223372036854775807.0, "-9223372036854775808"},  // -2^63: still an int64
      {9223372036854775808.0, "9223372036854775808"},  // 2^63: shorter than with an exponent
      {1e20, "1e+20"},
      {-1.5e-300, "-1.5e-300"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  // The texts are compared and not the numbers, which also lets NaN be checked, as it equals
  // nothing, itself included.
  for (const Case& c : cases) EXPECT_EQ(Number(c.in), c.want) << c.want;
  // Integers above 2^53 must keep every digit, which they would lose on the way through a double.
  EXPECT_EQ(Number(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Number(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Number(int64_t{-3}), "-3");
}

TEST(ExpositionTest, RegistryText) {
  // fill registers the families and sets their values; want is the whole text, so an extra or
  // missing line fails too.
  struct Case {
    std::string name;
    std::function<void(Registry&)> fill;
    std::string want;
  };
  const Case cases[] = {
      {"counter without labels starts at zero",
       [](Registry& r) { r.AddCounter("orvenna_messages_total", "Messages read."); },
       "# HELP orvenna_messages_total Messages read.\n"
       "# TYPE orvenna_messages_total counter\n"
       "orvenna_messages_total 0\n"},
      {"counter children by label values, values escaped",
       [](Registry& r) {
         // With takes the values in the order of the label names. The child "b" is made first but
         // "a" is printed first, since children come out sorted by their label values.
         auto& f = r.AddCounter("orvenna_read_bytes_total", "Bytes read.", {"topic", "note"});
         f.With({"b", "x"})->Add(uint64_t{4096});
         f.With({"a", "say \"hi\"\nback\\slash"})->Inc();
       },
       "# HELP orvenna_read_bytes_total Bytes read.\n"
       "# TYPE orvenna_read_bytes_total counter\n"
       "orvenna_read_bytes_total{topic=\"a\",note=\"say \\\"hi\\\"\\nback\\\\slash\"} 1\n"
       "orvenna_read_bytes_total{topic=\"b\",note=\"x\"} 4096\n"},
      {"double counter and gauges",
       [](Registry& r) {
         // The amounts here are sums of powers of two, so 0.5 + 0.25 is exactly 0.75 and the
         // expected text needs no rounding.
         auto c = r.AddDoubleCounter("orvenna_busy_seconds_total", "Time busy.").With();
         c->Add(0.5);
         c->Add(0.25);
         r.AddGauge("orvenna_ratio", "A ratio.").With()->Set(0.125);
         // A gauge may go below zero: -5 and then one up gives -4.
         auto g = r.AddIntGauge("orvenna_held", "Held.", {"node"}).With({"n1"});
         g->Add(-5);
         g->Inc();
       },
       "# HELP orvenna_busy_seconds_total Time busy.\n"
       "# TYPE orvenna_busy_seconds_total counter\n"
       "orvenna_busy_seconds_total 0.75\n"
       "# HELP orvenna_ratio A ratio.\n"
       "# TYPE orvenna_ratio gauge\n"
       "orvenna_ratio 0.125\n"
       "# HELP orvenna_held Held.\n"
       "# TYPE orvenna_held gauge\n"
       "orvenna_held{node=\"n1\"} -4\n"},
      {"empty family: header lines only",
       [](Registry& r) { r.AddGauge("orvenna_lag", "Lag.", {"topic"}); },
       "# HELP orvenna_lag Lag.\n"
       "# TYPE orvenna_lag gauge\n"},
      {"help escaped",
       [](Registry& r) { r.AddGauge("orvenna_x", "Line one\nsays \"C:\\\"."); },
       "# HELP orvenna_x Line one\\nsays \"C:\\\\\".\n"
       "# TYPE orvenna_x gauge\n"
       "orvenna_x 0\n"},
      {"histogram: cumulative buckets, +Inf, sum and count",
       [](Registry& r) {
         // A bound includes its own value: 0.125 and 0.25 count for le="0.25", giving 2. Adding
         // 0.5 makes 3 at le="1", le="4" stays at 3, and 8 shows up only in +Inf, giving 4. The
         // sum is 8.875.
         auto& f = r.AddHistogram("orvenna_send_seconds", "Send time.", {0.25, 1, 4}, {"node"});
         auto h = f.With({"n1"});
         for (double v : {0.125, 0.25, 0.5, 8.0}) h->Observe(v);
         // Asking for the child is enough to create it, so n2 is printed with zeros though nothing
         // was observed.
         f.With({"n2"});
       },
       "# HELP orvenna_send_seconds Send time.\n"
       "# TYPE orvenna_send_seconds histogram\n"
       "orvenna_send_seconds_bucket{node=\"n1\",le=\"0.25\"} 2\n"
       "orvenna_send_seconds_bucket{node=\"n1\",le=\"1\"} 3\n"
       "orvenna_send_seconds_bucket{node=\"n1\",le=\"4\"} 3\n"
       "orvenna_send_seconds_bucket{node=\"n1\",le=\"+Inf\"} 4\n"
       "orvenna_send_seconds_sum{node=\"n1\"} 8.875\n"
       "orvenna_send_seconds_count{node=\"n1\"} 4\n"
       "orvenna_send_seconds_bucket{node=\"n2\",le=\"0.25\"} 0\n"
       "orvenna_send_seconds_bucket{node=\"n2\",le=\"1\"} 0\n"
       "orvenna_send_seconds_bucket{node=\"n2\",le=\"4\"} 0\n"
       "orvenna_send_seconds_bucket{node=\"n2\",le=\"+Inf\"} 0\n"
       "orvenna_send_seconds_sum{node=\"n2\"} 0\n"
       "orvenna_send_seconds_count{node=\"n2\"} 0\n"},
      {"histogram without labels, a given +Inf bound dropped",
       [](Registry& r) {
         // The +Inf line is written for every histogram, so keeping the given bound as well would
         // print that bucket twice.
         auto h = r.AddHistogram("orvenna_size_bytes", "Sizes.",
                                 {1024, std::numeric_limits<double>::infinity()})
                      .With();
         // 2048 lies above the only finite bound, so le="1024" stays 0 and +Inf counts 1.
         h->Observe(2048);
       },
       "# HELP orvenna_size_bytes Sizes.\n"
       "# TYPE orvenna_size_bytes histogram\n"
       "orvenna_size_bytes_bucket{le=\"1024\"} 0\n"
       "orvenna_size_bytes_bucket{le=\"+Inf\"} 1\n"
       "orvenna_size_bytes_sum 2048\n"
       "orvenna_size_bytes_count 1\n"},
      {"computed at scrape time, in label order",
       [](Registry& r) {
         // The function given here supplies the samples when the text is made. They are sorted by
         // label values, so partition 0 comes before 1 although it was added later.
         r.AddCallback("orvenna_consumer_lag", "Lag.", MetricType::kGauge, {"topic", "partition"},
                       [](SampleSink& sink) {
                         sink.Add({"nginx", "1"}, 7);
                         sink.Add({"nginx", "0"}, 3);
                         sink.Add({"nginx", "1"}, 9);  // the last value counts
                       });
       },
       "# HELP orvenna_consumer_lag Lag.\n"
       "# TYPE orvenna_consumer_lag gauge\n"
       "orvenna_consumer_lag{topic=\"nginx\",partition=\"0\"} 3\n"
       "orvenna_consumer_lag{topic=\"nginx\",partition=\"1\"} 9\n"},
      {"families in registration order, a removed child gone",
       [](Registry& r) {
         // The names are chosen so that sorting them would put a_up first; the expected text keeps
         // z_total first. The reference z is used after another family was added, so adding one
         // must not move those already registered.
         auto& z = r.AddCounter("z_total", "Z.", {"topic"});
         r.AddCallback("a_up", "A.", MetricType::kGauge, {}, [](SampleSink& s) { s.Add({}, 1); });
         z.With({"gone"})->Inc();
         z.With({"kept"})->Inc();
         // True means that the child existed and was taken out; the text must then have no line
         // for it, not a zero.
         EXPECT_TRUE(z.Remove({"gone"}));
       },
       "# HELP z_total Z.\n"
       "# TYPE z_total counter\n"
       "z_total{topic=\"kept\"} 1\n"
       "# HELP a_up A.\n"
       "# TYPE a_up gauge\n"
       "a_up 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry per case keeps the families of earlier cases out of the compared text.
    Registry registry;
    c.fill(registry);
    EXPECT_EQ(registry.Text(), c.want);
  }
}

// The first executable `name` on PATH, or "".
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  // Takes one directory off the front in each round. With "/a::/b" the rounds see "/a", the empty
  // entry and "/b".
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    // Without a colon the position is npos, and substr then takes all that is left, which is the
    // last directory.
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // An empty entry inside PATH means the current directory, hence the ".".
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// The code stays -1 unless the program ran and its exit was seen, so a failed start can't pass for
// promtool's 0.
struct Check {
  int code = -1;
  std::string output;
};

// Runs `promtool check metrics` on `text`.
Check PromtoolCheck(const std::string& promtool, const std::string& text) {
  Check check;
  std::string dir = test::MakeTempDir("orvenna-promtool");
  if (dir.empty()) return check;
  std::string file = dir + "/metrics.txt";
  // The stream is a temporary that is closed at the end of this statement, so the text is on disk
  // before the child opens the file.
  std::ofstream(file) << text;
  test::ProcessOptions options;
  // The shell is there for the input redirection. Both paths are passed as arguments, $0 and $1,
  // and not pasted into the script, so spaces or quotes in them do no harm. With exec the exit
  // code is that of promtool itself.
  options.argv = {"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\"", promtool, file};
  auto child = test::Process::Spawn(options);
  if (child) {
    auto exit = child->WaitFor(std::chrono::seconds(60));
    // No exit within the 60 seconds leaves the code at -1.
    if (exit) check.code = exit->code;
    // Both streams are joined, so the caller need not know which one a complaint was written to.
    check.output = child->Stdout() + child->Stderr();
  }
  test::RemoveTree(dir);
  return check;
}

TEST(ExpositionTest, PromtoolFindsNoProblemInOurText) {
  std::string promtool = FindProgram("promtool");
  if (promtool.empty()) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus); the check is skipped";
  }
  // The values are picked to be awkward for a reader of the format: a label with quotes, a newline
  // and a backslash, help text of two lines, an observed NaN and an infinite sample.
  Registry registry;
  auto& messages = registry.AddCounter("orvenna_messages_total", "Messages read, by topic.",
                                       {"topic"});
  messages.With({"nginx"})->Add(uint64_t{12});
  messages.With({"say \"hi\"\n\\"})->Inc();
  registry.AddDoubleCounter("orvenna_send_seconds_total", "Time spent sending.").With()->Add(1.5);
  registry.AddIntGauge("orvenna_records_waiting", "Records waiting for the sender.").With()->Set(3);
  registry.AddGauge("orvenna_nodes_live", "Live nodes.\nOne line more.", {"node"});
  auto& sizes = registry.AddHistogram("orvenna_bulk_request_bytes", "Bulk request sizes.",
                                      ExponentialBuckets(1024, 4, 6), {"node"});
  sizes.With({"http://127.0.0.1:9200"})->Observe(5000);
  sizes.With({"http://127.0.0.1:9201"})->Observe(std::nan(""));
  registry.AddCallback("orvenna_consumer_lag", "Messages behind the end.", MetricType::kGauge,
                       {"topic", "partition"}, [](SampleSink& sink) {
                         sink.Add({"nginx", "0"}, 5);
                         sink.Add({"nginx", "1"}, std::numeric_limits<double>::infinity());
                       });

  Check ours = PromtoolCheck(promtool, registry.Text());
  EXPECT_EQ(ours.code, 0) << ours.output;
  // The exit code alone is not enough; any remark printed next to it fails the test too.
  EXPECT_EQ(ours.output, "");

  // And promtool does report what it should: our check can fail.
  Check bad = PromtoolCheck(promtool, "# HELP x A counter.\n# TYPE x counter\nx 1\n");
  // A code of -1, from a program that never ran, would pass this line as well. The next one asks
  // for promtool's own complaint, that the counter's name lacks "_total".
  EXPECT_NE(bad.code, 0);
  EXPECT_NE(bad.output.find("_total"), std::string::npos) << bad.output;
}

}  // namespace
}  // namespace orvenna::metrics
