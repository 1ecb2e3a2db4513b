// Prometheus metrics: counters, gauges and histograms kept in families with
// labels, and the registry that owns the families and writes them out in
// the text format. Updates are relaxed atomics and take no lock, so any
// thread may update any metric on its hot path; a family's lock is taken
// only to create or remove a child and while the family is written out.
//
// Design of src/metrics: the service owns one Registry (through its
// MetricsSet) for the life of the process; units get shared pointers to the
// children they update and never hold a lock to do so. The MetricsServer
// (server.h) owns libmicrohttpd's threads, its accepting thread and a
// reaper; on those threads a scrape writes the registry out (taking each
// family's lock in turn) and /health asks the service's state through the
// handlers it was given, which must stay valid until the server is
// destroyed. The process metrics (process.h) are read at each scrape.
#ifndef ORVENNA_METRICS_METRICS_H_
#define ORVENNA_METRICS_METRICS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace orvenna::metrics {

class TextWriter;

enum class MetricType { kCounter, kGauge, kHistogram };

// A count that only goes up: Counter counts things (messages, bytes),
// DoubleCounter adds up amounts (seconds).
template <typename T>
class BasicCounter {
  static_assert(std::is_same_v<T, uint64_t> || std::is_same_v<T, double>);

 public:
  static constexpr MetricType kType = MetricType::kCounter;

  void Inc() { value_.fetch_add(T{1}, std::memory_order_relaxed); }
  // A negative or NaN amount is ignored: the counter never goes down.
  void Add(T amount) {
    if constexpr (std::is_floating_point_v<T>) {
      if (!(amount >= 0)) return;
    }
    value_.fetch_add(amount, std::memory_order_relaxed);
  }
  T Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<T> value_{T{0}};
};
using Counter = BasicCounter<uint64_t>;
using DoubleCounter = BasicCounter<double>;

// A value that goes up and down: Gauge for measures, IntGauge for counts of
// things held (records waiting, connections open).
template <typename T>
class BasicGauge {
  static_assert(std::is_same_v<T, int64_t> || std::is_same_v<T, double>);

 public:
  static constexpr MetricType kType = MetricType::kGauge;

  void Set(T value) { value_.store(value, std::memory_order_relaxed); }
  void Add(T delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
  void Inc() { Add(T{1}); }
  void Dec() { Add(T{-1}); }
  T Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<T> value_{T{0}};
};
using Gauge = BasicGauge<double>;
using IntGauge = BasicGauge<int64_t>;

// Observations counted in buckets with fixed upper bounds, plus their sum.
// Observe is two atomic additions after a search through the bounds.
class Histogram {
 public:
  static constexpr MetricType kType = MetricType::kHistogram;

  // `bounds`: strictly ascending and finite (the registry checks them);
  // the +Inf bucket comes on top. Children of one family share them.
  explicit Histogram(std::shared_ptr<const std::vector<double>> bounds);

  // `value` goes into the first bucket whose bound is >= value; NaN and
  // values above the last bound into +Inf.
  void Observe(double value);

  struct Counts {
    std::vector<uint64_t> buckets;  // per bucket, not cumulative; the last is +Inf
    double sum = 0;
  };
  // Reads the counts bucket by bucket; observations made meanwhile may be
  // in some of them and not in others.
  Counts Read() const;
  const std::vector<double>& bounds() const { return *bounds_; }

 private:
  const std::shared_ptr<const std::vector<double>> bounds_;
  const std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_->size() + 1
  std::atomic<double> sum_{0};
};

// `count` bounds: start, start*factor, start*factor^2, ... (start > 0,
// factor > 1).
std::vector<double> ExponentialBuckets(double start, double factor, size_t count);
// `count` bounds: start, start+width, start+2*width, ... (width > 0).
std::vector<double> LinearBuckets(double start, double width, size_t count);

// Names as Prometheus takes them: [a-zA-Z_:][a-zA-Z0-9_:]* for metrics,
// [a-zA-Z_][a-zA-Z0-9_]* without a leading "__" for labels.
bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);

// What every family has: name, help, type and label names, constant after
// construction. Families are made by the Registry, which owns them.
class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help, MetricType type,
             std::vector<std::string> label_names);
  virtual ~FamilyBase() = default;
  FamilyBase(const FamilyBase&) = delete;
  FamilyBase& operator=(const FamilyBase&) = delete;

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  MetricType type() const { return type_; }
  const std::vector<std::string>& label_names() const { return label_names_; }

  // Appends the HELP and TYPE lines and the samples. Called by the registry
  // from the scraping thread.
  virtual void Write(TextWriter* writer) const = 0;

 protected:
  // Ends the process (a programming error) unless `label_values` has one
  // value per label name.
  void CheckLabelCount(const std::vector<std::string>& label_values) const;

 private:
  const std::string name_;
  const std::string help_;
  const MetricType type_;
  const std::vector<std::string> label_names_;
};

// A family of one metric type: one child per list of label values. Any
// thread may call every method.
template <typename Metric>
class Family final : public FamilyBase {
 public:
  using MakeChild = std::function<std::shared_ptr<Metric>()>;

  Family(std::string name, std::string help, std::vector<std::string> label_names,
         MakeChild make_child);

  // The child for `label_values` (one per label name; none for a family
  // without labels), created on first use. Keep the pointer and update the
  // child through it: no lookup, no lock. The child stays valid as long as
  // a pointer is held, also after Remove.
  std::shared_ptr<Metric> With(const std::vector<std::string>& label_values = {});

  // Drops the child from the family: it is no longer written out, and a
  // later With creates a new one from zero. False if there was none.
  bool Remove(const std::vector<std::string>& label_values);

  size_t size() const;
  // Every child with its label values, as they are at the call: for sums
  // over a family's children (a summary across topics).
  std::vector<std::pair<std::vector<std::string>, std::shared_ptr<Metric>>> Children() const;
  void Write(TextWriter* writer) const override;

 private:
  const MakeChild make_child_;
  mutable base::Mutex mu_;
  // Ordered by label values, so that the output is stable.
  std::map<std::vector<std::string>, std::shared_ptr<Metric>> children_ GUARDED_BY(mu_);
};

extern template class Family<Counter>;
extern template class Family<DoubleCounter>;
extern template class Family<Gauge>;
extern template class Family<IntGauge>;
extern template class Family<Histogram>;

// The samples a family computed at scrape time reports, filled by its
// callback: one value per list of label values.
class SampleSink {
 public:
  explicit SampleSink(size_t label_count) : label_count_(label_count) {}

  // `label_values`: one per label name of the family. A list given twice
  // keeps the last value.
  void Add(const std::vector<std::string>& label_values, double value);

  const std::map<std::vector<std::string>, double>& samples() const { return samples_; }

 private:
  const size_t label_count_;
  std::map<std::vector<std::string>, double> samples_;
};

// Owns the families, writes them in registration order. The Add methods
// are meant for start-up; a name that is not valid, taken already, or a
// histogram's bad bounds end the process (a programming error). Families
// live as long as the registry. Any thread may call every method.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Family<Counter>& AddCounter(std::string name, std::string help,
                              std::vector<std::string> label_names = {});
  Family<DoubleCounter>& AddDoubleCounter(std::string name, std::string help,
                                          std::vector<std::string> label_names = {});
  Family<Gauge>& AddGauge(std::string name, std::string help,
                          std::vector<std::string> label_names = {});
  Family<IntGauge>& AddIntGauge(std::string name, std::string help,
                                std::vector<std::string> label_names = {});
  // `bounds`: strictly ascending, finite, at least one.
  Family<Histogram>& AddHistogram(std::string name, std::string help, std::vector<double> bounds,
                                  std::vector<std::string> label_names = {});

  // A counter or gauge family whose samples `fill` computes at each scrape,
  // on the scraping thread (consumer lag per partition, state per node).
  // `fill` must be safe to call from that thread while the registry lives,
  // or until the server that scrapes it is destroyed.
  void AddCallback(std::string name, std::string help, MetricType type,
                   std::vector<std::string> label_names, std::function<void(SampleSink&)> fill);

  // Every family in the text exposition format.
  std::string Text() const;

 private:
  // Checks the family's names, takes the names of its samples and keeps
  // it; ends the process when a name is not valid or taken.
  template <typename F>
  F& Keep(std::unique_ptr<F> family);

  mutable base::Mutex mu_;
  std::vector<std::unique_ptr<FamilyBase>> families_ GUARDED_BY(mu_);
  std::set<std::string> sample_names_ GUARDED_BY(mu_);
};

// A unit may be given no metric: a null pointer, which counts nothing. Units
// update what they were given through these, so that none asks for itself.
template <typename Metric, typename Amount>
void Add(const std::shared_ptr<Metric>& metric, Amount amount) {
  if (metric) metric->Add(amount);
}
template <typename Metric>
void Inc(const std::shared_ptr<Metric>& metric) {
  if (metric) metric->Inc();
}
template <typename Metric, typename Value>
void Set(const std::shared_ptr<Metric>& metric, Value value) {
  if (metric) metric->Set(value);
}
inline void Observe(const std::shared_ptr<Histogram>& histogram, double value) {
  if (histogram) histogram->Observe(value);
}
// The child of `family` for `label_values`; none without a family.
template <typename Metric>
std::shared_ptr<Metric> ChildOf(Family<Metric>* family, const std::vector<std::string>& label_values) {
  return family ? family->With(label_values) : nullptr;
}

}  // namespace orvenna::metrics

#endif  // ORVENNA_METRICS_METRICS_H_
