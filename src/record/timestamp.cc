/*
 * Turns the local date and time of a log line into Unix seconds plus the zone's offset and name,
 * and writes such timestamps back as text. Parsing runs a cursor over the text, checks the ranges,
 * asks the C library for the zone at that wall time and subtracts its offset. Writing adds the
 * offset again and splits the sum by integer calendar arithmetic. Zone answers are cached per
 * thread, and a shared generation counter makes them stale.
 */
#include "record/timestamp.h"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace orvenna::record {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end. 2021-03-15 gives era 5, year of era 21, day of year 14 and day of era
  // 7684, hence 5 * 146097 + 7684 - 719468 = 18701.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};

Civil CivilFromSeconds(int64_t seconds) {
  int64_t days = seconds / kSecondsPerDay;
  int64_t sod = seconds % kSecondsPerDay;
  // Division truncates toward zero, so a time before 1970 is moved to the day below: -1 becomes
  // day -1, second 86399, which is 1969-12-31 23:59:59.
  if (sod < 0) {
    sod += kSecondsPerDay;
    --days;
  }
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // The corrections take out leap days before the division by 365; on the last day of an era,
  // 146096, they give 145999 / 365 = 399, not 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  return c;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The table is indexed without a check, so the month must already be in 1 to 12.
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// A cursor over the text being parsed.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool Char(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool Digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
  // Exactly two digits.
  bool Two(int* v) {
    if (i_ + 1 >= s_.size() || !IsDigit(s_[i_]) || !IsDigit(s_[i_ + 1])) return false;
    *v = (s_[i_] - '0') * 10 + (s_[i_ + 1] - '0');
    i_ += 2;
    return true;
  }
  // One digit, or two when two follow.
  bool OneOrTwo(int* v) {
    if (!Digit()) return false;
    *v = s_[i_++] - '0';
    if (Digit()) *v = *v * 10 + (s_[i_++] - '0');
    return true;
  }
  // A run of one or more blanks.
  bool Blanks() {
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] == ' ') ++i_;
    return i_ > start;
  }
  // ".ddd..." after the seconds: nanoseconds from the first nine digits.
  bool Fraction(int32_t* nanos) {
    // A point with no digit after it is left unread and still returns true; the caller's end check
    // then rejects the text.
    if (i_ + 1 >= s_.size() || s_[i_] != '.' || !IsDigit(s_[i_ + 1])) return true;
    ++i_;
    int32_t value = 0;
    int digits = 0;
    for (; Digit(); ++i_) {
      if (digits < 9) {
        value = value * 10 + (s_[i_] - '0');
        ++digits;
      }
    }
    // ".25" has given 25 after two digits, and seven more factors of ten make it 250000000.
    for (; digits < 9; ++digits) value *= 10;
    *nanos = value;
    return true;
  }
  bool AtEnd() const { return i_ == s_.size(); }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  std::string_view s_;
  size_t i_ = 0;
};

// The local zone's offset and abbreviation at a local wall time. mktime is
// slow and takes a lock, so each thread keeps the answer for the last
// minute it asked about: the lines of a log come in runs of the same minute.
std::atomic<uint64_t> zone_generation{0};

struct ZoneAnswer {
  int64_t key = INT64_MIN;
  uint64_t generation = 0;
  int32_t offset = 0;
  std::string zone;
};

const ZoneAnswer& LocalZoneAt(int64_t year, int month, int day, int hour, int minute) {
  // The returned reference points at this thread's one entry, which the thread's next call may
  // overwrite.
  thread_local ZoneAnswer cached;
  int64_t key = (DaysFromCivil(year, month, day) * 24 + hour) * 60 + minute;
  uint64_t generation = zone_generation.load(std::memory_order_relaxed);
  if (cached.key == key && cached.generation == generation) return cached;
  tm local{};
  local.tm_year = static_cast<int>(year - 1900);
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  // A negative value has mktime work out whether daylight saving time applies.
  local.tm_isdst = -1;
  time_t t = mktime(&local);
  tm back{};
  localtime_r(&t, &back);
  cached.key = key;
  cached.generation = generation;
  cached.offset = static_cast<int32_t>(back.tm_gmtoff);
  cached.zone = back.tm_zone ? back.tm_zone : "";
  return cached;
}

// Writes `v` (>= 0) as exactly `width` digits, zero-padded; the hot path of
// every document, so no printf.
char* PutDigits(char* p, int64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

void AppendDigits(int64_t v, int width, std::string* out) {
  char buf[20];
  out->append(buf, static_cast<size_t>(PutDigits(buf, v, width) - buf));
}

// "YYYY-MM-DD", sep, "hh:mm:ss" and the fraction without trailing zeros.
void AppendDateTime(const Timestamp& t, char sep, std::string* out) {
  Civil c = CivilFromSeconds(t.unix_seconds + t.offset_seconds);
  char buf[32];
  char* p = buf;
  if (c.year < 0 || c.year > 9999) {  // outside the four-digit years
    p += std::snprintf(p, 12, "%lld", static_cast<long long>(c.year));
  } else {
    p = PutDigits(p, c.year, 4);
  }
  *p++ = '-';
  p = PutDigits(p, c.month, 2);
  *p++ = '-';
  p = PutDigits(p, c.day, 2);
  *p++ = sep;
  p = PutDigits(p, c.hour, 2);
  *p++ = ':';
  p = PutDigits(p, c.minute, 2);
  *p++ = ':';
  p = PutDigits(p, c.second, 2);
  if (t.nanos != 0) {
    *p++ = '.';
    // With nanos from 1 to 999999999, stripping stops at a nonzero digit and leaves no bare point:
    // 250000000 becomes ".25".
    char* frac = p;
    p = PutDigits(p, t.nanos, 9);
    while (p > frac && p[-1] == '0') --p;
  }
  out->append(buf, static_cast<size_t>(p - buf));
}

}  // namespace

void ReloadLocalZoneForTesting() {
  tzset();
  // Other threads' entries cannot be reached from here; the new number makes each of them miss at
  // its next lookup.
  zone_generation.fetch_add(1, std::memory_order_relaxed);
}

Timestamp ParseWfTime(std::string_view text) {
  Scanner s(text);
  int yy, month, day, hour, minute, second;
  int32_t nanos = 0;
  bool ok = s.Char(':') && s.Blanks() && s.Two(&yy) && s.Char('-') && s.Two(&month) &&
            s.Char('-') && s.Two(&day) && s.Blanks() && s.OneOrTwo(&hour) && s.Char(':') &&
            s.Two(&minute) && s.Char(':') && s.Two(&second) && s.Fraction(&nanos);
  if (!ok) return Timestamp{};
  s.Blanks();
  if (!s.AtEnd()) return Timestamp{};
  // 69 to 99 mean 1969 to 1999, and 00 to 68 mean 2000 to 2068.
  int64_t year = yy >= 69 ? 1900 + yy : 2000 + yy;
  // The month is tested before DaysIn uses it as an index. The time needs no lower bound, as the
  // scanner reads digits without a sign.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year) || hour > 23 ||
      minute > 59 || second > 59) {
    return Timestamp{};
  }
  const ZoneAnswer& zone = LocalZoneAt(year, month, day, hour, minute);
  Timestamp t;
  // 10:20:30 on 2021-03-15 at offset 3600 is 18701 * 86400 + 37230 - 3600 = 1615800030.
  t.unix_seconds = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 +
                   minute * 60 + second - zone.offset;
  t.nanos = nanos;
  t.offset_seconds = zone.offset;
  t.zone = zone.zone;
  return t;
}

void AppendRfc3339(const Timestamp& t, std::string* out) {
  AppendDateTime(t, 'T', out);
  if (t.offset_seconds == 0) {
    out->push_back('Z');
    return;
  }
  int32_t minutes = t.offset_seconds / 60;
  out->push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  AppendDigits(minutes / 60, 2, out);
  out->push_back(':');
  AppendDigits(minutes % 60, 2, out);
}

void AppendDumpForm(const Timestamp& t, std::string* out) {
  AppendDateTime(t, ' ', out);
  int32_t minutes = t.offset_seconds / 60;
  std::string numeric(1, minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  // Hours and minutes share one number: -12600 seconds is 210 minutes, 3 * 100 + 30 = 330, written
  // "-0330".
  AppendDigits(minutes / 60 * 100 + minutes % 60, 4, &numeric);
  out->push_back(' ');
  out->append(numeric);
  out->push_back(' ');
  out->append(t.zone.empty() ? numeric : t.zone);
}

}  // namespace orvenna::record
