/*
 * Checks the metric types on their own, then families and name rules, and last the whole under
 * threads. A registry hands out families, and a family's With gives a shared child for a set of
 * label values; the tests update that child and read it back directly or through the registry's
 * text. Misuse is expected to end the process, so those cases run as death tests. In the
 * concurrency test the totals are compared after all threads are joined, since the workers publish
 * their round counts as they finish.
 */
#include "metrics/metrics.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

namespace orvenna::metrics {
namespace {

TEST(MetricTest, CountersOnlyGoUp) {
  Counter c;
  c.Inc();
  c.Add(41);
  c.Add(0);
  EXPECT_EQ(c.Value(), 42u);

  DoubleCounter d;
  d.Add(0.5);
  d.Inc();
  // The negative step and the NaN both leave the value alone, so 0.5 + 1 stays 1.5. A NaN let in
  // would stick, as a sum with NaN is NaN again.
  d.Add(-3);
  d.Add(std::nan(""));
  EXPECT_EQ(d.Value(), 1.5);
}

TEST(MetricTest, GaugesSetAndMove) {
  Gauge g;
  g.Set(2.5);
  g.Add(-4);
  g.Inc();
  // 2.5 - 4 + 1 is exact in binary, so plain equality is enough here.
  EXPECT_EQ(g.Value(), -0.5);

  IntGauge i;
  i.Add(10);
  i.Dec();
  i.Dec();
  EXPECT_EQ(i.Value(), 8);
  i.Set(-3);
  EXPECT_EQ(i.Value(), -3);
}

// Bounds are inclusive: with 1, 2 and 5 the value 2 lands in bucket 1, and 5.01 passes them all
// into bucket 3. NaN compares false with each bound and is expected in that last bucket too.
// Counts are per bucket, not cumulative, so a single observation leaves a single 1.
TEST(MetricTest, HistogramBucketIsTheFirstBoundAtOrAboveTheValue) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    size_t bucket;  // 3 is +Inf
  } cases[] = {
      {-inf, 0}, {-10, 0}, {0.5, 0}, {1, 0}, {1.0000001, 1}, {2, 1},
      {4.99, 2}, {5, 2},   {5.01, 3}, {inf, 3}, {std::nan(""), 3},
  };
  auto bounds = std::make_shared<const std::vector<double>>(std::vector<double>{1, 2, 5});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A fresh histogram for each case keeps earlier observations out of the comparison.
    Histogram h(bounds);
    h.Observe(c.value);
    Histogram::Counts counts = h.Read();
    std::vector<uint64_t> want(4, 0);
    want[c.bucket] = 1;
    EXPECT_EQ(counts.buckets, want);
  }
  Histogram h(bounds);
  h.Observe(0.25);
  h.Observe(3);
  EXPECT_EQ(h.Read().sum, 3.25);
}

TEST(MetricTest, BucketHelpers) {
  // The arguments are the start, the factor (a step for the linear kind) and the count. The
  // comparison is exact, so the helper's arithmetic has to round to the same doubles as the
  // literals.
  EXPECT_EQ(ExponentialBuckets(0.001, 10, 4), (std::vector<double>{0.001, 0.01, 0.1, 1}));
  EXPECT_EQ(ExponentialBuckets(1024, 2, 3), (std::vector<double>{1024, 2048, 4096}));
  EXPECT_EQ(LinearBuckets(0, 5, 3), (std::vector<double>{0, 5, 10}));
}

TEST(FamilyTest, WithGivesOneStableChildPerLabelValues) {
  Registry registry;
  auto& family = registry.AddCounter("orvenna_messages_total", "Messages.", {"topic"});
  // A family with labels starts empty; the first With for a set of values makes the child.
  EXPECT_EQ(family.size(), 0u);
  auto a = family.With({"a"});
  auto b = family.With({"b"});
  EXPECT_NE(a, b);
  EXPECT_EQ(family.With({"a"}), a);
  EXPECT_EQ(family.size(), 2u);
  a->Inc();
  EXPECT_EQ(family.With({"a"})->Value(), 1u);

  // A removed child stays usable through the pointer held, but is gone from
  // the family; asking again starts a new one from zero.
  EXPECT_TRUE(family.Remove({"a"}));
  EXPECT_FALSE(family.Remove({"a"}));
  a->Inc();
  EXPECT_EQ(a->Value(), 2u);
  EXPECT_EQ(family.size(), 1u);
  auto again = family.With({"a"});
  // The inequality means something because `a` still holds the old child: its address can't have
  // been reused for the new one.
  EXPECT_NE(again, a);
  EXPECT_EQ(again->Value(), 0u);

  // The children as they are, in label order, for sums over the family.
  b->Add(5);
  auto children = family.Children();
  ASSERT_EQ(children.size(), 2u);
  // "a" was made again after "b" yet comes first, so the order is that of the labels and not of
  // creation.
  EXPECT_EQ(children[0].first, std::vector<std::string>{"a"});
  EXPECT_EQ(children[0].second, again);
  EXPECT_EQ(children[1].first, std::vector<std::string>{"b"});
  EXPECT_EQ(children[1].second->Value(), 5u);
}

TEST(FamilyTest, FamilyWithoutLabelsHasItsChildFromTheStart) {
  Registry registry;
  auto& family = registry.AddGauge("orvenna_up", "Up.");
  // The child is there before With is first called, unlike in a family with labels.
  EXPECT_EQ(family.size(), 1u);
  family.With()->Set(1);
  EXPECT_EQ(family.With()->Value(), 1);
}

TEST(NamesTest, PrometheusNameRules) {
  // The two rules part at the colon and at a leading double underscore: both are fine in a metric
  // name and refused in a label name. A single leading underscore passes both.
  struct Case {
    std::string_view name;
    bool metric, label;
  } cases[] = {
      {"orvenna_messages_total", true, true},
      {"_x", true, true},
      {"ns:sub_x", true, false},
      {"__name__", true, false},
      {"Topic2", true, true},
      {"", false, false},
      {"2x", false, false},
      {"a-b", false, false},
      {"a b", false, false},
      {"é", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidMetricName(c.name), c.metric);
    EXPECT_EQ(ValidLabelName(c.name), c.label);
  }
}

TEST(RegistryDeathTest, ProgrammingErrorsStopTheProcess) {
  // In this style the test binary is run anew for each death test instead of going on from a bare
  // fork, which is the sounder choice in a program that uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string_view text;
    // The lambdas capture nothing, so they convert to a plain function pointer.
    void (*fn)();
  } cases[] = {
      {"invalid metric name \"orvenna-x\"",
       [] { Registry().AddCounter("orvenna-x", "X."); }},
      {"orvenna_x: invalid label name \"__topic\"",
       [] { Registry().AddCounter("orvenna_x", "X.", {"__topic"}); }},
      {"orvenna_x: label name \"topic\" given twice",
       [] { Registry().AddCounter("orvenna_x", "X.", {"topic", "topic"}); }},
      {"orvenna_x: the label name \"le\" is the histogram's own",
       [] { Registry().AddHistogram("orvenna_x", "X.", {1}, {"le"}); }},
      {"orvenna_x: bucket bounds must be finite and strictly ascending",
       [] { Registry().AddHistogram("orvenna_x", "X.", {1, 1}); }},
      {"orvenna_x: a histogram needs at least one bucket bound",
       [] { Registry().AddHistogram("orvenna_x", "X.", {}); }},
      {"orvenna_x: the name orvenna_x is taken",
       [] {
         Registry r;
         r.AddCounter("orvenna_x", "X.");
         // Names are unique across types: a gauge can't share a counter's name.
         r.AddGauge("orvenna_x", "X.");
       }},
      {"orvenna_x_count: the name orvenna_x_count is taken",
       [] {
         Registry r;
         r.AddHistogram("orvenna_x", "X.", {1});
         // A histogram also claims the names of the series it writes, so `orvenna_x_count` is
         // taken although it was never registered by itself.
         r.AddGauge("orvenna_x_count", "X.");
       }},
      {"orvenna_x takes 1 label values, not 2",
       [] { Registry().AddCounter("orvenna_x", "X.", {"topic"}).With({"a", "b"}); }},
      {"a computed sample takes 0 label values, not 1",
       [] {
         Registry r;
         r.AddCallback("orvenna_x", "X.", MetricType::kGauge, {},
                       [](SampleSink& s) { s.Add({"a"}, 1); });
         // A callback's samples exist only when the text is made, so the wrong number of label
         // values shows here and not at registration.
         r.Text();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The text is used as a regular expression on the child's stderr; the texts above hold no
    // character that would need escaping. The process must exit with code 2, so death by a signal
    // such as abort would fail the case.
    EXPECT_EXIT(c.fn(), ::testing::ExitedWithCode(2),
                "panic: metrics: " + std::string(c.text));
  }
}

// Workers update metrics they hold while another thread scrapes and a third
// creates and removes children: no update is lost, and nothing races. The
// workers go on until the other two are done, so that they overlap.
TEST(MetricsConcurrencyTest, UpdatesScrapesAndChildChurn) {
  constexpr int kWorkers = 4;
  // Ends the workers even if `stop` comes very late, and keeps `i` far below the int limit.
  constexpr int kMaxRounds = 50'000'000;
  Registry registry;
  auto& messages = registry.AddCounter("orvenna_messages_total", "Messages.", {"topic"});
  auto busy = registry.AddDoubleCounter("orvenna_busy_seconds_total", "Busy.").With();
  auto held = registry.AddIntGauge("orvenna_held", "Held.").With();
  auto& sizes = registry.AddHistogram("orvenna_size_bytes", "Sizes.", {1, 2}, {"topic"});
  auto& churn = registry.AddGauge("orvenna_churn", "Churn.", {"topic"});
  std::atomic<int> polled{0};
  registry.AddCallback("orvenna_polled", "Polled.", MetricType::kGauge, {},
                       [&polled](SampleSink& s) { s.Add({}, polled.load()); });

  std::atomic<bool> stop{false};
  std::atomic<int> rounds[kWorkers] = {};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      // Four workers share two children, so workers 0 and 2 update "t0" at the same time, and 1
      // and 3 update "t1".
      auto counter = messages.With({"t" + std::to_string(w % 2)});
      auto histogram = sizes.With({"t" + std::to_string(w % 2)});
      int i = 0;
      for (; i < kMaxRounds && !stop; ++i) {
        counter->Inc();
        // Steps of 0.5 add up exactly in a double at these sizes, so the total can be compared
        // with plain equality and one lost update would show.
        busy->Add(0.5);
        held->Inc();
        histogram->Observe(i % 4);
        held->Dec();
        // Asks for the child anew, while the churner keeps removing "x": the update may land on a
        // child that has just left the family.
        if (i % 100 == 0) churn.With({"x"})->Set(i);
      }
      rounds[w] = i;
    });
  }
  // Written by the scraper alone and read after its join, so it needs no lock.
  std::string last;
  std::thread scraper([&] {
    for (int i = 0; i < 200; ++i) {
      last = registry.Text();
      // Counted after the scrape, so the 200th text still shows 199.
      polled.fetch_add(1);
    }
  });
  std::thread churner([&] {
    // Names appended, not "y" + std::string: GCC 12 warns falsely of that.
    auto name = [](int k) {
      std::string text = "y";
      text += std::to_string(k);
      return text;
    };
    for (int i = 0; i < 2000; ++i) {
      churn.With({name(i % 5)})->Inc();
      // Removes a child made three rounds before: "y0" is made at i = 0 and removed at i = 3,
      // where (3 + 2) % 5 is 0.
      churn.Remove({name((i + 2) % 5)});
      churn.Remove({"x"});
    }
  });
  scraper.join();
  churner.join();
  stop = true;
  for (auto& t : workers) t.join();

  uint64_t total = 0;
  std::vector<uint64_t> t0_buckets(3, 0);
  double t0_sum = 0;
  for (int w = 0; w < kWorkers; ++w) {
    total += rounds[w];
    // Odd workers fed "t1", so the loop body is skipped for them.
    for (int i = 0; w % 2 == 0 && i < rounds[w]; ++i) {
      // With the bounds 1 and 2, the values 0 and 1 go to bucket 0, 2 to bucket 1 and 3 to bucket
      // 2, the one above all bounds.
      t0_buckets[i % 4 <= 1 ? 0 : i % 4 - 1] += 1;
      t0_sum += i % 4;
    }
  }
  EXPECT_EQ(messages.With({"t0"})->Value() + messages.With({"t1"})->Value(), total);
  EXPECT_EQ(busy->Value(), 0.5 * static_cast<double>(total));
  EXPECT_EQ(held->Value(), 0);
  Histogram::Counts t0 = sizes.With({"t0"})->Read();
  EXPECT_EQ(t0.buckets, t0_buckets);
  EXPECT_EQ(t0.sum, t0_sum);
  EXPECT_EQ(polled.load(), 200);
  EXPECT_NE(last.find("# TYPE orvenna_size_bytes histogram\n"), std::string::npos);
  EXPECT_NE(last.find("orvenna_polled 199\n"), std::string::npos);
}

}  // namespace
}  // namespace orvenna::metrics
