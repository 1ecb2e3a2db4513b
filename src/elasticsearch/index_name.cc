/*
 * Turns an index setting with date conversions into the name that holds for a given second, and
 * reads the pair of time offsets of the index_time_window setting. Parsing splits the pattern into
 * text and fixed-width date pieces, then checks the name once from its text, first character and
 * resolved length. Resolving clamps the time, reduces it to a period number and rebuilds the name
 * only when that number differs from the last one. Resolve is const yet updates this cached name
 * and period, so calls on one object share state.
 */
#include "elasticsearch/index_name.h"

#include <algorithm>

#include "base/strings.h"

namespace orvenna::elasticsearch {
namespace {

// Must list the same letters as DatePiece accepts, since both pattern errors end with it.
constexpr char kConversionsHint[] = "use %Y %m %d %H %j %G %V or %%";
constexpr size_t kMaxIndexNameBytes = 255;
// Characters Elasticsearch refuses in an index name, blanks included.
constexpr std::string_view kRefusedCharacters = "\\/*?\"<>|,#: \t";

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z: years of four digits.
constexpr int64_t kFirstSecond = -62135596800;
// Both ends also lie in ISO weeks of their own year (a Monday and a Friday), so %G stays within
// four digits too.
constexpr int64_t kLastSecond = 253402300799;
constexpr int64_t kSecondsPerDay = 86400;

// C++ division rounds toward zero, which would put times before 1970 in the wrong day: -1 / 86400
// is 0, while FloorDiv gives -1 and FloorMod 86399.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

struct CivilDate {
  int64_t year;
  int month;  // 1-12
  int day;    // 1-31
};

// Days since 1970-01-01 to the proleptic Gregorian date, and back (after
// Howard Hinnant's chrono algorithms).
CivilDate CivilFromDays(int64_t days) {
  // Counts from 0000-03-01 instead, so that a year starts in March and the leap day comes last.
  // Day 0 becomes 719468: era 4, day 135080 of the era, year 369 of it, day 306 of that year,
  // month index 10, hence 1 January; January and February add one to the year, giving 1970.
  days += 719468;
  int64_t era = FloorDiv(days, 146097);
  int64_t doe = days - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

int64_t DaysFromCivil(int64_t year, int month, int day) {
  // January and February belong to the March-based year before, the reverse of the step in
  // CivilFromDays.
  year -= month <= 2;
  int64_t era = FloorDiv(year, 400);
  int64_t yoe = year - era * 400;
  int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}

bool IsLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// Days from the Monday of ISO week 1 (the week of the year's first Thursday)
// to the day `yday` (0-based, may be negative) that falls on `wday` (0 is
// Sunday): strftime's own reckoning.
int IsoWeekDays(int yday, int wday) {
  // 378, enough to keep the left side of % from going negative down to a yday of -366, the lowest
  // that IsoWeekOf passes.
  constexpr int kBigEnoughMultipleOf7 = (366 / 7 + 2) * 7;
  return yday - (yday - wday + 4 + kBigEnoughMultipleOf7) % 7 + 3;
}

struct IsoWeek {
  int64_t year;
  int week;
};

// The ISO year can differ from the calendar year at either end. 2021-01-01 (yday 0, Friday) gives
// -3 days, so it is counted again as yday 366 of 2020: 368 days, week 53 of 2020. 2024-12-30 gives
// 0 days when counted from 2025, so it is in week 1 of 2025.
IsoWeek IsoWeekOf(int64_t year, int yday, int wday) {
  int days = IsoWeekDays(yday, wday);
  if (days < 0) {
    --year;  // the last week of the year before
    // Needs the year already lowered: the length added is that of the year before.
    days = IsoWeekDays(yday + 365 + IsLeap(year), wday);
  } else {
    int next = IsoWeekDays(yday - 365 - IsLeap(year), wday);
    if (next >= 0) ++year, days = next;  // the first week of the year after
  }
  return {year, days / 7 + 1};
}

// Pads with zeros on the left and drops digits beyond `width`, which must not exceed the 8 bytes
// of the buffer; `value` must not be negative.
void AppendDigits(int64_t value, size_t width, std::string* out) {
  char digits[8];
  for (size_t k = width; k > 0; --k, value /= 10) digits[k - 1] = static_cast<char>('0' + value % 10);
  out->append(digits, width);
}

std::string Invalid(std::string_view pattern, const std::string& why) {
  return "invalid setting [es] index = " + base::Quote(pattern) + ": " + why;
}

// What follows '%' as the error shows it: the character, escaped when it
// is not printable.
std::string ConversionText(std::string_view rest) {
  size_t width = base::DecodeRune(rest, 0).second;
  std::string quoted = base::Quote(rest.substr(0, width));
  std::string text = "%";
  // Leaves out the first and last character of the quoted form, its quotation marks.
  text.append(quoted, 1, quoted.size() - 2);
  return text;
}

// Why a name made of the fixed text `literal` (its first byte `first`,
// `resolved_bytes` long with every date in it) is not a valid index name;
// success when it is one.
base::Status CheckIndexName(std::string_view pattern, std::string_view literal, char first, size_t resolved_bytes) {
  if (resolved_bytes == 0) return base::Fail("an index name must not be empty");
  if (pattern == "." || pattern == "..") return base::Fail("an index name must not be \".\" or \"..\"");
  // Takes the first character of the resolved name, so a pattern that starts with a date passes as
  // a digit.
  if (first == '-' || first == '_' || first == '+') return base::Fail("an index name must not start with -, _ or +");
  auto upper = std::find_if(literal.begin(), literal.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  if (upper != literal.end()) {
    return base::Fail("an index name must be lowercase; " + base::Quote(std::string_view(&*upper, 1)) + " is not");
  }
  size_t refused = literal.find_first_of(kRefusedCharacters);
  if (refused != std::string_view::npos) {
    return base::Fail("an index name must not hold \\ / * ? \" < > | , # : or a blank; it holds " +
                      base::Quote(literal.substr(refused, 1)));
  }
  if (resolved_bytes > kMaxIndexNameBytes) {
    return base::Fail(base::Format("an index name must be at most %zu bytes; this one is %zu bytes once resolved",
                                   kMaxIndexNameBytes, resolved_bytes));
  }
  return {};
}

// The farthest a window's bound may lie from the time read: 10,000 years,
// more than the years an index name can hold.
constexpr int64_t kMostWindowHours = 87600000;

// One bound of a window: a whole number with an optional sign and a unit;
// none when `text` is not one or lies past kMostWindowHours.
std::optional<int64_t> WindowSeconds(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // At most 12 digits and a unit, so n * unit stays below 3.6e15 and cannot overflow before the
  // bound is tested. The largest window in seconds, 315360000000, still fits.
  if (text.size() < 2 || text.size() > 13) return std::nullopt;
  int64_t unit = 0;
  switch (text.back()) {
    case 'h': unit = 3600; break;
    case 'm': unit = 60; break;
    case 's': unit = 1; break;
    default: return std::nullopt;
  }
  text.remove_suffix(1);
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  const int64_t seconds = n * unit;
  if (seconds > kMostWindowHours * 3600) return std::nullopt;
  return negative ? -seconds : seconds;
}

// Only the ends are trimmed; a blank inside a bound, as in "- 24h", makes WindowSeconds refuse it.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

base::Result<IndexTimeWindow> IndexTimeWindow::Parse(std::string_view text) {
  auto invalid = [text](const char* why) {
    return base::Invalid("invalid setting [es] index_time_window = " + base::Quote(text) + ": " + why);
  };
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) {
    return invalid("it must be two durations, before and after the time a record is read (-8760h,+24h)");
  }
  // "-8760h,+24h" gives -31536000 and 86400. A second comma stays in the second part and fails
  // there as a non-digit.
  std::optional<int64_t> past = WindowSeconds(TrimBlanks(text.substr(0, comma)));
  std::optional<int64_t> future = WindowSeconds(TrimBlanks(text.substr(comma + 1)));
  if (!past || !future) {
    return invalid("each bound must be a whole number of h, m or s, at most 87600000h (-8760h,+24h)");
  }
  // A bound without a sign counts as positive, so "8760h" is refused here; 0 is accepted on either
  // side.
  if (*past > 0) return invalid("the first bound must be 0 or before the time read (-8760h)");
  if (*future < 0) return invalid("the second bound must be 0 or after the time read (+24h)");
  return IndexTimeWindow{*past, *future};
}

base::Result<IndexName> IndexName::Parse(std::string_view pattern) {
  IndexName name;
  name.pattern_ = std::string(pattern);
  base::Status read = name.ReadPattern();
  // The checks read the pieces, so they run only after the whole pattern was split.
  if (read.ok()) read = CheckIndexName(pattern, name.Literal(), name.FirstCharacter(), name.ResolvedBytes());
  if (!read.ok()) return base::Invalid(Invalid(pattern, read.error()));
  if (name.fixed_) name.name_ = name.Literal();
  return name;
}

// Date pieces carry empty text, which lets Literal join all pieces without looking at their field.
std::optional<IndexName::Piece> IndexName::DatePiece(char letter) {
  switch (letter) {
    case 'Y': return Piece{Field::kYear, 4, ""};
    case 'm': return Piece{Field::kMonth, 2, ""};
    case 'd': return Piece{Field::kDay, 2, ""};
    case 'H': return Piece{Field::kHour, 2, ""};
    case 'j': return Piece{Field::kDayOfYear, 3, ""};
    case 'G': return Piece{Field::kIsoYear, 4, ""};
    case 'V': return Piece{Field::kIsoWeek, 2, ""};
    default: return std::nullopt;
  }
}

base::Status IndexName::ReadPattern() {
  std::string_view pattern = pattern_;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '%') {
      if (i + 1 == pattern.size()) return base::Fail(std::string("a % at the end is not allowed; ") + kConversionsHint);
      std::string_view conversion = pattern.substr(++i);
      if (conversion[0] != '%') {
        std::optional<Piece> date = DatePiece(conversion[0]);
        if (!date) return base::Fail(ConversionText(conversion) + " is not allowed; " + kConversionsHint);
        // The name now changes within a day, so Resolve must rebuild it each hour.
        if (date->field == Field::kHour) period_seconds_ = 3600;
        fixed_ = false;
        pieces_.push_back(std::move(*date));
        continue;
      }
      // "%%": a '%' of the name's text.
    }
    // Neighbouring characters share one text piece, and a text piece is never left empty;
    // FirstCharacter relies on that.
    if (pieces_.empty() || pieces_.back().field != Field::kText) pieces_.push_back({Field::kText, 0, ""});
    pieces_.back().text += c;
  }
  return {};
}

std::string IndexName::Literal() const {
  std::string out;
  for (const Piece& piece : pieces_) out += piece.text;
  return out;
}

// Every date has a fixed width, so the length is the same for all times and one check at parsing
// is enough: "logs-%Y.%m.%d" is 15 bytes.
size_t IndexName::ResolvedBytes() const {
  size_t bytes = 0;
  for (const Piece& piece : pieces_) bytes += piece.field == Field::kText ? piece.text.size() : piece.width;
  return bytes;
}

// '0' stands for whichever digit a date begins with.
char IndexName::FirstCharacter() const {
  if (pieces_.empty()) return '\0';
  return pieces_[0].field == Field::kText ? pieces_[0].text[0] : '0';
}

std::string IndexName::Resolve(int64_t unix_seconds) const {
  if (fixed_) return name_;
  // Times outside the range get the name of the nearest end.
  int64_t t = std::clamp(unix_seconds, kFirstSecond, kLastSecond);
  int64_t period = FloorDiv(t, period_seconds_);
  // With hourly periods, 3600 and 7199 both fall in period 1 and share one name.
  if (period != cached_period_) {
    cached_ = Build(t);
    cached_period_ = period;
  }
  return cached_;
}

std::string IndexName::Build(int64_t t) const {
  int64_t days = FloorDiv(t, kSecondsPerDay);
  // The day is rounded down, so the rest is 0 to 86399 also before 1970: -1 is hour 23 of day -1.
  int hour = static_cast<int>((t - days * kSecondsPerDay) / 3600);
  CivilDate date = CivilFromDays(days);
  int yday = static_cast<int>(days - DaysFromCivil(date.year, 1, 1));
  int wday = static_cast<int>(FloorMod(days + 4, 7));  // 0 is Sunday; 1970-01-01 was a Thursday
  std::string out;
  out.reserve(pattern_.size() + 8);
  for (const Piece& piece : pieces_) {
    switch (piece.field) {
      case Field::kText: out += piece.text; break;
      case Field::kYear: AppendDigits(date.year, piece.width, &out); break;
      case Field::kMonth: AppendDigits(date.month, piece.width, &out); break;
      case Field::kDay: AppendDigits(date.day, piece.width, &out); break;
      case Field::kHour: AppendDigits(hour, piece.width, &out); break;
      case Field::kDayOfYear: AppendDigits(yday + 1, piece.width, &out); break;
      // Pairs with %V, not with %m or %d: for 2021-01-01, "%G-%V" gives 2020-53 while %Y gives
      // 2021.
      case Field::kIsoYear: AppendDigits(IsoWeekOf(date.year, yday, wday).year, piece.width, &out); break;
      case Field::kIsoWeek: AppendDigits(IsoWeekOf(date.year, yday, wday).week, piece.width, &out); break;
    }
  }
  return out;
}

}  // namespace orvenna::elasticsearch
