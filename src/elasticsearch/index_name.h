// The name of the index records are written into, which may hold the
// record's date in UTC ("logs-%Y.%m.%d"). The pattern is checked once when
// the settings are read; Resolve then runs per record. Resolve keeps its last
// answer inside the object, so one thread at a time uses an IndexName: each
// thread that needs one keeps its own copy.
#ifndef ORVENNA_ELASTICSEARCH_INDEX_NAME_H_
#define ORVENNA_ELASTICSEARCH_INDEX_NAME_H_

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace orvenna::elasticsearch {

// The span around the time a record is read within which the record's own
// time names its dated index; outside it the time read does. A producer's
// clock of year 1 or 9999 would otherwise make an index of any date, and
// enough of them use up the cluster's shards. A plain value.
struct IndexTimeWindow {
  int64_t past_seconds = -8760 * 3600;  // a year before the time read
  int64_t future_seconds = 24 * 3600;   // a day after it

  // "<past>,<future>": two whole numbers with a unit, h, m or s, each with an
  // optional sign, the first at most 0 and the second at least 0, each at
  // most 87600000h (10,000 years) away ("-8760h,+24h"). Fails with
  // `invalid setting [es] index_time_window = "<text>": <why>`.
  static base::Result<IndexTimeWindow> Parse(std::string_view text);

  // `record_seconds` when it lies within the window around `read_seconds`,
  // its edges included; else `read_seconds`.
  int64_t Choose(int64_t record_seconds, int64_t read_seconds) const {
    const bool within =
        record_seconds >= read_seconds + past_seconds && record_seconds <= read_seconds + future_seconds;
    return within ? record_seconds : read_seconds;
  }
};

class IndexName {
 public:
  // A pattern holds text and the conversions %Y (year, 4 digits), %m, %d,
  // %H (month, day, hour: 2 digits), %j (day of the year, 3 digits), %G and
  // %V (ISO 8601 week-based year and week, 4 and 2 digits, as strftime gives
  // them) and %% (a '%'). Whatever the date, the name it gives must be a
  // valid Elasticsearch index name. Fails with
  // `invalid setting [es] index = "<pattern>": <why>`.
  static base::Result<IndexName> Parse(std::string_view pattern);

  // Whether the name holds no date: Resolve always gives Fixed().
  bool IsFixed() const { return fixed_; }

  // The name of a pattern without a date (its %% read as '%'); for a pattern
  // with one, the pattern as written.
  const std::string& Fixed() const { return fixed_ ? name_ : pattern_; }

  // The pattern as written in the settings.
  const std::string& pattern() const { return pattern_; }

  // The name for a record of `unix_seconds` (UTC). Times before year 1 or
  // after year 9999 are taken as the first or last second of that range.
  std::string Resolve(int64_t unix_seconds) const;

 private:
  enum class Field : char { kText, kYear, kMonth, kDay, kHour, kDayOfYear, kIsoYear, kIsoWeek };
  struct Piece {
    Field field;
    size_t width;      // digits of a date field
    std::string text;  // kText only
  };

  IndexName() = default;
  // The date piece a conversion letter stands for, if any.
  static std::optional<Piece> DatePiece(char letter);
  // Reads pattern_ into pieces_; fails with why not when it holds a
  // conversion that is not allowed.
  base::Status ReadPattern();
  std::string Literal() const;   // the text pieces, one after another
  size_t ResolvedBytes() const;  // the same whatever the date
  char FirstCharacter() const;   // '0' for a date; '\0' when empty
  std::string Build(int64_t unix_seconds) const;

  std::string pattern_;
  std::vector<Piece> pieces_;
  bool fixed_ = true;
  std::string name_;                // the fixed name
  int64_t period_seconds_ = 86400;  // how long one resolved name holds: an hour with %H, else a day

  // The last name resolved and the period it holds for.
  mutable int64_t cached_period_ = std::numeric_limits<int64_t>::min();
  mutable std::string cached_;
};

}  // namespace orvenna::elasticsearch

#endif  // ORVENNA_ELASTICSEARCH_INDEX_NAME_H_
