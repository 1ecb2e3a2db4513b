/*
 * Metric values live in families keyed by their label values and are rendered as Prometheus text
 * on request. The registry builds a family, checks its names and keeps it; callers then get
 * children through With and update them without a lock. Text copies the family pointers under the
 * registry's lock, then has each family write itself: a stored family holds its own lock
 * meanwhile, a computed one runs its callback. Bad names, bounds or label counts end in
 * base::Fatalf, so the writing code does not check them again.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/fatal.h"
#include "base/strings.h"
#include "metrics/exposition.h"

namespace orvenna::metrics {
namespace {

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter: return "counter";
    case MetricType::kGauge: return "gauge";
    case MetricType::kHistogram: return "histogram";
  }
  return "untyped";
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `name` is made of letters, digits, '_' and (when `colon`) ':',
// and does not start with a digit.
bool ValidName(std::string_view name, bool colon) {
  // The test for an empty name has to come first, since name[0] needs a character to read.
  if (name.empty() || IsDigit(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [colon](char c) {
    return IsLetter(c) || IsDigit(c) || c == '_' || (colon && c == ':');
  });
}

// The names a family's samples carry.
std::vector<std::string> SampleNames(const FamilyBase& family) {
  // A histogram lat reserves lat, lat_bucket, lat_sum and lat_count, so a counter named lat_count
  // registered beside it is refused in Keep.
  if (family.type() != MetricType::kHistogram) return {family.name()};
  return {family.name(), family.name() + "_bucket", family.name() + "_sum",
          family.name() + "_count"};
}

void CheckNames(const FamilyBase& family) {
  if (!ValidMetricName(family.name())) {
    base::Fatalf("metrics: invalid metric name %s", base::Quote(family.name()).c_str());
  }
  const auto& labels = family.label_names();
  for (size_t i = 0; i < labels.size(); ++i) {
    if (!ValidLabelName(labels[i])) {
      base::Fatalf("metrics: %s: invalid label name %s", family.name().c_str(), base::Quote(labels[i]).c_str());
    }
    if (family.type() == MetricType::kHistogram && labels[i] == "le") {
      base::Fatalf("metrics: %s: the label name \"le\" is the histogram's own", family.name().c_str());
    }
    // The search covers only the labels before i; otherwise each name would match itself.
    if (std::find(labels.begin(), labels.begin() + i, labels[i]) != labels.begin() + i) {
      base::Fatalf("metrics: %s: label name %s given twice", family.name().c_str(),
                   base::Quote(labels[i]).c_str());
    }
  }
}

// The bounds as the family keeps them: a last +Inf is dropped, since the
// +Inf bucket is always there.
std::shared_ptr<const std::vector<double>> CheckedBounds(const std::string& name,
                                                         std::vector<double> bounds) {
  // {1, 5, +Inf} is kept as {1, 5}. A second +Inf would still be there for the finiteness check
  // below, and {+Inf} alone becomes empty and is refused.
  if (!bounds.empty() && bounds.back() == std::numeric_limits<double>::infinity()) {
    bounds.pop_back();
  }
  if (bounds.empty()) {
    base::Fatalf("metrics: %s: a histogram needs at least one bucket bound", name.c_str());
  }
  for (size_t i = 0; i < bounds.size(); ++i) {
    // Equal neighbours fail as well as descending ones, because Observe searches the bounds as a
    // sorted list.
    if (!std::isfinite(bounds[i]) || (i > 0 && !(bounds[i - 1] < bounds[i]))) {
      base::Fatalf("metrics: %s: bucket bounds must be finite and strictly ascending", name.c_str());
    }
  }
  return std::make_shared<const std::vector<double>>(std::move(bounds));
}

template <typename Metric>
void WriteChild(const FamilyBase& family, const std::vector<std::string>& values,
                const Metric& metric, TextWriter* writer) {
  writer->Sample(family.name(), "", family.label_names(), values, {}, metric.Value());
}

// Being no template, this overload is preferred for a Histogram over the general one above.
void WriteChild(const FamilyBase& family, const std::vector<std::string>& values,
                const Histogram& histogram, TextWriter* writer) {
  const Histogram::Counts counts = histogram.Read();
  const std::vector<double>& bounds = histogram.bounds();
  uint64_t cumulative = 0;
  std::string le;
  for (size_t i = 0; i < counts.buckets.size(); ++i) {
    // Buckets are stored separately but written as running totals: with bounds 1 and 5 and stored
    // counts 2, 3 and 1, the lines say 2, 5 and 6, and _count says 6.
    cumulative += counts.buckets[i];
    le.clear();
    // There is one more bucket than there are bounds; that last index gets the label "+Inf".
    AppendNumber(i < bounds.size() ? bounds[i] : std::numeric_limits<double>::infinity(), &le);
    writer->Sample(family.name(), "_bucket", family.label_names(), values, le, cumulative);
  }
  // _count is the +Inf bucket as read, so the two always agree.
  writer->Sample(family.name(), "_sum", family.label_names(), values, {}, counts.sum);
  writer->Sample(family.name(), "_count", family.label_names(), values, {}, cumulative);
}

// A family whose samples its callback computes at each scrape.
class CallbackFamily final : public FamilyBase {
 public:
  CallbackFamily(std::string name, std::string help, MetricType type,
                 std::vector<std::string> label_names, std::function<void(SampleSink&)> fill)
      : FamilyBase(std::move(name), std::move(help), type, std::move(label_names)),
        fill_(std::move(fill)) {}

  void Write(TextWriter* writer) const override {
    writer->Header(name(), help(), TypeName(type()));
    // The sink is new at each scrape, so label values the callback no longer reports vanish from
    // the output.
    SampleSink sink(label_names().size());
    // Calling an empty std::function would throw; without a callback only the header lines are
    // written.
    if (fill_) fill_(sink);
    for (const auto& [values, value] : sink.samples()) {
      writer->Sample(name(), "", label_names(), values, {}, value);
    }
  }

 private:
  const std::function<void(SampleSink&)> fill_;
};

}  // namespace

// buckets_ is sized from bounds_, so bounds_ must stay declared first in the class. make_unique
// zeroes the array, so counting starts at 0.
Histogram::Histogram(std::shared_ptr<const std::vector<double>> bounds)
    : bounds_(std::move(bounds)),
      buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds_->size() + 1)) {}

void Histogram::Observe(double value) {
  // Bounds are inclusive: with {1, 5}, the value 5 gets index 1, and 7 passes both bounds and gets
  // index 2, the +Inf bucket.
  const std::vector<double>& b = *bounds_;
  // The first bound >= value; NaN is >= none of them and lands in +Inf.
  auto bucket = std::partition_point(b.begin(), b.end(), [value](double bound) {
    return !(value <= bound);
  });
  buckets_[bucket - b.begin()].fetch_add(1, std::memory_order_relaxed);
  // The two additions are separate and relaxed, so a concurrent Read may see the bucket count
  // without the sum, or the reverse.
  sum_.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Counts Histogram::Read() const {
  Counts counts;
  counts.buckets.reserve(bounds_->size() + 1);
  for (size_t i = 0; i <= bounds_->size(); ++i) {
    counts.buckets.push_back(buckets_[i].load(std::memory_order_relaxed));
  }
  counts.sum = sum_.load(std::memory_order_relaxed);
  return counts;
}

std::vector<double> ExponentialBuckets(double start, double factor, size_t count) {
  // Written as negations so that a NaN start or factor is refused too; every comparison with NaN
  // is false.
  if (!(start > 0) || !(factor > 1) || count == 0) {
    base::Fatalf("metrics: exponential buckets need start > 0, factor > 1 and count > 0");
  }
  std::vector<double> bounds(count);
  double bound = start;
  // start 1, factor 2 and count 4 give 1, 2, 4 and 8.
  for (double& b : bounds) {
    b = bound;
    bound *= factor;
  }
  return bounds;
}

std::vector<double> LinearBuckets(double start, double width, size_t count) {
  if (!(width > 0) || count == 0) base::Fatalf("metrics: linear buckets need width > 0 and count > 0");
  std::vector<double> bounds(count);
  // Each bound is computed from start, so rounding errors do not add up along the list: 0.5, 0.25
  // and 3 give 0.5, 0.75 and 1.
  for (size_t i = 0; i < count; ++i) bounds[i] = start + width * static_cast<double>(i);
  return bounds;
}

bool ValidMetricName(std::string_view name) { return ValidName(name, true); }

bool ValidLabelName(std::string_view name) {
  return ValidName(name, false) && name.substr(0, 2) != "__";
}

FamilyBase::FamilyBase(std::string name, std::string help, MetricType type,
                       std::vector<std::string> label_names)
    : name_(std::move(name)),
      help_(std::move(help)),
      type_(type),
      label_names_(std::move(label_names)) {}

void FamilyBase::CheckLabelCount(const std::vector<std::string>& label_values) const {
  if (label_values.size() != label_names_.size()) {
    base::Fatalf("metrics: %s takes %zu label values, not %zu", name_.c_str(), label_names_.size(),
                 label_values.size());
  }
}

// The body asks FamilyBase::label_names() because the parameter of the same name hides the method
// and has already been moved from.
template <typename Metric>
Family<Metric>::Family(std::string name, std::string help, std::vector<std::string> label_names,
                       MakeChild make_child)
    : FamilyBase(std::move(name), std::move(help), Metric::kType, std::move(label_names)),
      make_child_(std::move(make_child)) {
  // A family without labels has its one sample from the start.
  if (FamilyBase::label_names().empty()) {
    // The empty list is also With's default argument, so With() returns this same child.
    children_.emplace(std::vector<std::string>{}, make_child_());
  }
}

template <typename Metric>
std::shared_ptr<Metric> Family<Metric>::With(const std::vector<std::string>& label_values) {
  // Needs no lock, as the label names do not change after construction. Checking first also keeps
  // a list of the wrong length out of the map.
  CheckLabelCount(label_values);
  base::MutexLock lock(&mu_);
  // One lookup serves both cases: a known list returns its child, a new one gets an entry with a
  // null pointer.
  auto [it, created] = children_.try_emplace(label_values);
  // The null pointer is replaced under the same lock, so other threads do not see it, and two
  // callers with the same new list share one child.
  if (created) it->second = make_child_();
  return it->second;
}

template <typename Metric>
bool Family<Metric>::Remove(const std::vector<std::string>& label_values) {
  base::MutexLock lock(&mu_);
  // Only the map's reference goes, so holders of the pointer can go on updating a child that is no
  // longer written out. A list of the wrong length matches nothing and gives false.
  return children_.erase(label_values) > 0;
}

template <typename Metric>
size_t Family<Metric>::size() const {
  base::MutexLock lock(&mu_);
  return children_.size();
}

template <typename Metric>
std::vector<std::pair<std::vector<std::string>, std::shared_ptr<Metric>>> Family<Metric>::Children() const {
  base::MutexLock lock(&mu_);
  // The list is a copy but the children are shared, so their values may go on changing while the
  // caller adds them up.
  return {children_.begin(), children_.end()};
}

template <typename Metric>
void Family<Metric>::Write(TextWriter* writer) const {
  // Written even when there are no children, so the family still shows its help and type.
  writer->Header(name(), help(), TypeName(type()));
  // With and Remove on this family wait until it is written; updates through pointers already held
  // do not.
  base::MutexLock lock(&mu_);
  for (const auto& [values, child] : children_) WriteChild(*this, values, *child, writer);
}

// The method bodies are in this file, so a further metric type needs its line here and the
// matching extern line in the header.
template class Family<Counter>;
template class Family<DoubleCounter>;
template class Family<Gauge>;
template class Family<IntGauge>;
template class Family<Histogram>;

void SampleSink::Add(const std::vector<std::string>& label_values, double value) {
  if (label_values.size() != label_count_) {
    base::Fatalf("metrics: a computed sample takes %zu label values, not %zu", label_count_,
                 label_values.size());
  }
  // Assignment rather than insert, which would keep the first value of a repeated list.
  samples_[label_values] = value;
}

template <typename F>
F& Registry::Keep(std::unique_ptr<F> family) {
  // Done before the lock is taken, since it reads only the new family.
  CheckNames(*family);
  std::vector<std::string> samples = SampleNames(*family);
  // Held from the search to the insertion, so two threads cannot both find the same name free and
  // take it.
  base::MutexLock lock(&mu_);
  for (const std::string& sample : samples) {
    if (sample_names_.count(sample) > 0) {
      base::Fatalf("metrics: %s: the name %s is taken", family->name().c_str(), sample.c_str());
    }
  }
  sample_names_.insert(samples.begin(), samples.end());
  // Taken before the pointer is moved into the list. The family itself stays where it is on the
  // heap when the vector grows, so the reference handed out remains valid.
  F& kept = *family;
  families_.push_back(std::move(family));
  return kept;
}

namespace {

template <typename Metric>
std::unique_ptr<Family<Metric>> MakeFamily(std::string name, std::string help,
                                           std::vector<std::string> label_names) {
  // The family runs this function whenever it needs a child, so a new child starts from zero.
  return std::make_unique<Family<Metric>>(std::move(name), std::move(help), std::move(label_names),
                                          [] { return std::make_shared<Metric>(); });
}

}  // namespace

Family<Counter>& Registry::AddCounter(std::string name, std::string help,
                                      std::vector<std::string> label_names) {
  return Keep(MakeFamily<Counter>(std::move(name), std::move(help), std::move(label_names)));
}

Family<DoubleCounter>& Registry::AddDoubleCounter(std::string name, std::string help,
                                                  std::vector<std::string> label_names) {
  return Keep(MakeFamily<DoubleCounter>(std::move(name), std::move(help), std::move(label_names)));
}

Family<Gauge>& Registry::AddGauge(std::string name, std::string help,
                                  std::vector<std::string> label_names) {
  return Keep(MakeFamily<Gauge>(std::move(name), std::move(help), std::move(label_names)));
}

Family<IntGauge>& Registry::AddIntGauge(std::string name, std::string help,
                                        std::vector<std::string> label_names) {
  return Keep(MakeFamily<IntGauge>(std::move(name), std::move(help), std::move(label_names)));
}

Family<Histogram>& Registry::AddHistogram(std::string name, std::string help,
                                          std::vector<double> bounds,
                                          std::vector<std::string> label_names) {
  // Must come before the family is built, since name is moved away there and the error texts need
  // it. The function below holds the shared bounds, so the family's histograms use one vector.
  auto shared = CheckedBounds(name, std::move(bounds));
  return Keep(std::make_unique<Family<Histogram>>(
      std::move(name), std::move(help), std::move(label_names),
      [shared] { return std::make_shared<Histogram>(shared); }));
}

void Registry::AddCallback(std::string name, std::string help, MetricType type,
                           std::vector<std::string> label_names,
                           std::function<void(SampleSink&)> fill) {
  // A sink holds a single number per list of label values, which cannot carry buckets, a sum and a
  // count.
  if (type == MetricType::kHistogram) {
    base::Fatalf("metrics: %s: a computed family is a counter or a gauge", name.c_str());
  }
  Keep(std::make_unique<CallbackFamily>(std::move(name), std::move(help), type,
                                        std::move(label_names), std::move(fill)));
}

std::string Registry::Text() const {
  std::vector<const FamilyBase*> families;
  {
    base::MutexLock lock(&mu_);
    // A family registered after this copy appears at the next call.
    for (const auto& family : families_) families.push_back(family.get());
  }
  // Families are never dropped, so they can be written outside the lock:
  // a callback may take its time without holding up registrations.
  std::string text;
  TextWriter writer(&text);
  // Families come out in registration order, one after another into the same string.
  for (const FamilyBase* family : families) family->Write(&writer);
  return text;
}

}  // namespace orvenna::metrics
