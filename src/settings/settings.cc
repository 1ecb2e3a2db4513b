#include "settings/settings.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/log.h"
#include "base/strings.h"
#include "elasticsearch/index_name.h"

namespace orvenna::settings {

namespace {

// Reads one section's keys, keeping the first error.
class Reader {
 public:
  Reader(const ini::File& file, std::string_view section, std::string* error)
      : file_(file), section_(section), error_(error) {}

  void Text(std::string_view key, std::string* field) {
    if (auto value = file_.Value(section_, key)) *field = std::move(*value);
  }

  void Bool(std::string_view key, bool* field) {
    std::optional<std::string> value = NonEmpty(key);
    if (!value) return;
    std::string lower = Lower(*value);
    if (lower == "true" || lower == "1" || lower == "yes" || lower == "on") {
      *field = true;
    } else if (lower == "false" || lower == "0" || lower == "no" || lower == "off") {
      *field = false;
    } else {
      Fail(key, *value, "it must be true or false (also 1/0, yes/no, on/off)");
    }
  }

  // An integer from `min` to `max`. The upper bounds keep durations and
  // sizes far from where a clock's nanoseconds or a byte count overflow.
  void Int(std::string_view key, int64_t min, int64_t max, int64_t* field) {
    std::optional<std::string> value = NonEmpty(key);
    if (!value) return;
    std::optional<int64_t> n = ini::ParseInt64(*value);
    if (!n || *n < min) {
      Fail(key, *value, base::Format("it must be a whole number of at least %lld", static_cast<long long>(min)));
      return;
    }
    if (*n > max) {
      Fail(key, *value, base::Format("it must be a whole number of at most %lld", static_cast<long long>(max)));
      return;
    }
    *field = *n;
  }

  template <typename T>
  void Choice(std::string_view key, std::initializer_list<std::pair<const char*, T>> choices, T* field) {
    std::optional<std::string> value = NonEmpty(key);
    if (!value) return;
    std::string lower = Lower(*value);
    std::string names;
    for (const auto& [name, choice] : choices) {
      if (lower == name) {
        *field = choice;
        return;
      }
      names += names.empty() ? name : std::string(" or ") + name;
    }
    Fail(key, *value, "it must be " + names);
  }

  void IndexPattern(std::string_view key, std::string* field) {
    std::optional<std::string> value = NonEmpty(key);
    if (!value) return;
    base::Result<elasticsearch::IndexName> parsed = elasticsearch::IndexName::Parse(*value);
    if (!parsed.ok()) {
      if (error_->empty()) *error_ = parsed.error();
      return;
    }
    *field = *value;
  }

  void TimeWindow(std::string_view key, elasticsearch::IndexTimeWindow* field) {
    std::optional<std::string> value = NonEmpty(key);
    if (!value) return;
    base::Result<elasticsearch::IndexTimeWindow> parsed = elasticsearch::IndexTimeWindow::Parse(*value);
    if (!parsed.ok()) {
      if (error_->empty()) *error_ = parsed.error();
      return;
    }
    *field = *parsed;
  }

 private:
  std::optional<std::string> NonEmpty(std::string_view key) {
    std::optional<std::string> value = file_.Value(section_, key);
    if (value && value->empty()) return std::nullopt;
    return value;
  }

  static std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  }

  void Fail(std::string_view key, const std::string& value, const std::string& why) {
    if (!error_->empty()) return;
    *error_ = base::Format("invalid setting [%.*s] %.*s = %s: %s", static_cast<int>(section_.size()),
                           section_.data(), static_cast<int>(key.size()), key.data(),
                           base::Quote(value).c_str(), why.c_str());
  }

  const ini::File& file_;
  std::string_view section_;
  std::string* error_;
};

}  // namespace

Settings MapSettings(const ini::File& file, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  Settings conf;
  Reader kafka(file, "kafka", error);
  kafka.Text("address", &conf.Kafka.Address);
  kafka.Choice<Delivery>("delivery", {{"at-most-once", Delivery::kAtMostOnce}, {"at-least-once", Delivery::kAtLeastOnce}},
                         &conf.Kafka.Delivery);

  Reader etcd(file, "etcd", error);
  etcd.Text("address", &conf.Etcd.Address);
  etcd.Bool("watch", &conf.Etcd.Watch);

  Reader es(file, "es", error);
  es.Text("address", &conf.Es.Address);
  if (auto value = file.Value("es", "bulk_size")) {
    conf.Es.BulkSize = ini::ParseInt64(*value).value_or(0);
  }
  es.Int("timeout", 1, kMaxTimeoutSeconds, &conf.Es.Timeout);
  es.Choice<Compression>("compression", {{"none", Compression::kNone}, {"gzip", Compression::kGzip}},
                         &conf.Es.Compression);
  es.IndexPattern("index", &conf.Es.Index);
  es.Text("dead_letter", &conf.Es.DeadLetter);
  es.Int("dead_letter_max_mb", 1, kMaxDeadLetterMb, &conf.Es.DeadLetterMaxMb);
  es.Int("workers", 1, kMaxWorkers, &conf.Es.Workers);
  es.TimeWindow("index_time_window", &conf.Es.IndexTimeWindow);

  Reader output(file, "output", error);
  output.Bool("dump", &conf.Output.Dump);

  Reader metrics(file, "metrics", error);
  metrics.Text("address", &conf.Metrics.Address);
  metrics.Int("log_interval", 0, kMaxLogIntervalSeconds, &conf.Metrics.LogInterval);
  return conf;
}

base::Result<Settings> Load(const std::string& path) {
  base::Result<ini::File> loaded = ini::Load(path);
  if (!loaded.ok()) {
    base::Log("load ini file error:  " + loaded.error());
    return base::Fail("load settings failed: " + path + ": " + loaded.error());
  }
  std::string invalid;
  Settings conf = MapSettings(*loaded, &invalid);
  if (!invalid.empty()) return base::Fail(invalid);
  return conf;
}

}  // namespace orvenna::settings
