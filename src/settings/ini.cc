/*
 * Turns INI text into sections of keys in one forward pass, and resolves %(name)s references
 * later, when a value is asked for. Load reads the bytes and hands them to Parse, which draws
 * lines from one LineReader; the value readers share it, so a quoted or continued value can take
 * further lines before the main loop goes on. Names and values are copied into the File, which
 * does not depend on the text once Parse returns. ParseInt64 stands apart and turns a value
 * already read into a number.
 */
#include "settings/ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/io.h"
#include "base/strings.h"

namespace orvenna::ini {
namespace {

// Bounds a cycle of references that never comes back to the key asked for: with a = %(b)s, b =
// %(c)s and c = %(b)s, reading a swaps the last two until the passes run out and returns %(c)s.
constexpr int kMaxReferencePasses = 99;
// The rune that ends s, with its width (an invalid tail byte has width 1).
std::pair<char32_t, size_t> DecodeLastRune(std::string_view s) {
  // s must not be empty, or end - 1 would wrap around; TrimRight tests that first.
  size_t end = s.size();
  // A UTF-8 sequence has at most four bytes, so the walk back over continuation bytes goes no
  // further.
  size_t limit = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  auto [rune, width] = base::DecodeRune(s, start);
  // The rune found must end exactly at the end of s. For an 'a' followed by a stray 0x80 the walk
  // reaches the 'a', whose width 1 leaves a byte over, so that byte alone is reported.
  if (start + width != end) return {base::kRuneError, 1};
  return {rune, width};
}

// Blank space in the Unicode sense: what the trimming rules drop.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty()) {
    auto [rune, width] = base::DecodeRune(s, 0);
    if (!IsSpace(rune)) break;
    s.remove_prefix(width);
  }
  return s;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty()) {
    auto [rune, width] = DecodeLastRune(s);
    if (!IsSpace(rune)) break;
    s.remove_suffix(width);
  }
  return s;
}

std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

// True when `s` begins and ends with `quote` and holds it nowhere else.
bool HasSurroundingQuote(std::string_view s, char quote) {
  // A lone quote would be both front and back, hence the size test. For 'a' the search from the
  // second character hits index 1 = 3 - 2; for 'a'b' it hits 1, not 3, and the quotes stay.
  return s.size() >= 2 && s.front() == quote && s.back() == quote &&
         s.substr(1).find(quote) == s.size() - 2;
}

// Lines as they are read: each with its line feed, the last one possibly
// without; `eof` turns true once a read found no further line feed.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}

  // Text that ends with a line feed yields one more, empty line, and that read sets eof. The views
  // point into the text given to the constructor.
  std::string_view Next() {
    size_t end = rest_.find('\n');
    std::string_view line;
    if (end == std::string_view::npos) {
      line = rest_;
      rest_ = {};
      eof_ = true;
    } else {
      line = rest_.substr(0, end + 1);
      rest_.remove_prefix(end + 1);
    }
    return line;
  }

  bool eof() const { return eof_; }

 private:
  std::string_view rest_;
  bool eof_ = false;
};

struct KeyName {
  std::string name;
  size_t value_offset = 0;  // first byte after the delimiter
};

// The line must not be empty. Inside a quoted name = and : are ordinary characters, since the
// delimiter is searched for behind the closing quote: "a=b" = 1 names the key a=b.
base::Result<KeyName> ReadKeyName(std::string_view line) {
  static constexpr std::string_view kDelimiters = "=:";
  std::string_view quote;
  if (line[0] == '"') {
    quote = line.size() > 6 && line.substr(0, 3) == "\"\"\"" ? "\"\"\"" : "\"";
  } else if (line[0] == '`') {
    quote = "`";
  }
  if (!quote.empty()) {
    size_t start = quote.size();
    size_t close = line.find(quote, start);
    if (close == std::string_view::npos) return base::Fail("missing closing key quote: " + std::string(line));
    size_t delimiter = line.find_first_of(kDelimiters, close + quote.size());
    if (delimiter == std::string_view::npos) {
      return base::Fail("key-value delimiter not found: " + std::string(line));
    }
    return KeyName{std::string(Trim(line.substr(start, close - start))), delimiter + 1};
  }
  // Whichever delimiter comes first splits the line, so a:b=c is the key a with the value b=c.
  size_t delimiter = line.find_first_of(kDelimiters);
  if (delimiter == std::string_view::npos) return base::Fail("key-value delimiter not found: " + std::string(line));
  return KeyName{std::string(Trim(line.substr(0, delimiter))), delimiter + 1};
}

// A value in quotes that did not close on its first line: it runs on up to
// the last closing quote of the first line that holds one.
base::Result<std::string> ReadMultiline(LineReader& reader, std::string_view first, std::string_view quote) {
  // Line feeds inside the value are kept, because each line arrives with its own.
  std::string value(first.substr(quote.size()));
  while (true) {
    std::string_view next = reader.Next();
    size_t close = next.rfind(quote);
    if (close != std::string_view::npos) {
      value.append(next.substr(0, close));
      return value;
    }
    value.append(next);
    // Tested after the search, so a closing quote on a last line without a line feed still counts.
    if (reader.eof()) {
      return base::Fail("missing closing key quote from " + base::Quote(first) + " to " + base::Quote(next));
    }
  }
}

// A value that ended with a backslash: trimmed next lines are joined on
// while the joined text ends with one; a blank line ends it.
std::string ReadContinuation(LineReader& reader, std::string value) {
  // Joined lines are taken whole: # and ; start no comment in them. The end of the text reads as a
  // blank line, so the loop ends there too.
  while (true) {
    std::string_view next = Trim(reader.Next());
    if (next.empty()) break;
    value.append(next);
    if (value.back() != '\\') break;
    value.pop_back();
  }
  return value;
}

base::Result<std::string> ReadValue(LineReader& reader, std::string_view raw) {
  std::string_view line = TrimLeft(raw);
  if (line.empty()) return std::string();

  std::string_view quote;
  if (line.size() > 3 && line.substr(0, 3) == "\"\"\"") {
    quote = "\"\"\"";
  } else if (line[0] == '`') {
    quote = "`";
  }
  if (!quote.empty()) {
    std::string_view inner = line.substr(quote.size());
    // Text behind the last closing quote of the line is dropped.
    size_t close = inner.rfind(quote);
    if (close == std::string_view::npos) return ReadMultiline(reader, line, quote);
    return std::string(inner.substr(0, close));
  }

  // TrimLeft left at least one rune that is not blank, so the line is not empty here and back() is
  // valid.
  line = Trim(line);
  if (line.back() == '\\') {
    return ReadContinuation(reader, std::string(line.substr(0, line.size() - 1)));
  }
  // The comment is cut before plain quotes are looked at, so a value that holds # or ; needs
  // backquotes or triple quotes.
  size_t comment = line.find_first_of("#;");
  if (comment != std::string_view::npos) line = Trim(line.substr(0, comment));
  if (HasSurroundingQuote(line, '\'') || HasSurroundingQuote(line, '"')) {
    line = line.substr(1, line.size() - 2);
  }
  return std::string(line);
}

std::string_view SkipByteOrderMark(std::string_view text) {
  // With the mark left in, a first line [kafka] would not begin with '[' and would be read as a
  // key.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

// The leftmost "%(name)s" in `value`, or empty when there is none.
std::string_view FindReference(std::string_view value) {
  for (size_t open = value.find("%("); open != std::string_view::npos;
       open = value.find("%(", open + 1)) {
    size_t close = value.find(')', open + 2);
    if (close == std::string_view::npos) return {};
    // An empty name, as in %()s, or a parenthesis without the s is passed over, and the search
    // resumes one character after its start.
    if (close > open + 2 && close + 1 < value.size() && value[close + 1] == 's') {
      return value.substr(open, close + 2 - open);
    }
  }
  return {};
}

size_t CountOccurrences(std::string_view text, std::string_view part) {
  size_t count = 0;
  for (size_t hit = text.find(part); hit != std::string_view::npos; hit = text.find(part, hit + part.size())) {
    ++count;
  }
  return count;
}

std::string SystemError(const char* operation, const std::string& path, int error) {
  std::string reason = std::strerror(error);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return std::string(operation) + " " + path + ": " + reason;
}

}  // namespace

const File::Keys* File::FindSection(std::string_view section) const {
  auto it = sections_.find(section);
  return it == sections_.end() ? nullptr : &it->second;
}

// A header that comes twice continues the same section.
File::Keys& File::Section(std::string_view section) {
  auto it = sections_.find(section);
  if (it == sections_.end()) it = sections_.emplace(std::string(section), Keys{}).first;
  return it->second;
}

void File::Set(std::string_view section, std::string_view key, std::string value) {
  Keys& keys = Section(section);
  auto it = keys.find(key);
  if (it == keys.end()) {
    keys.emplace(std::string(key), std::move(value));
  } else {
    it->second = std::move(value);
  }
}

std::optional<std::string> File::Value(std::string_view section, std::string_view key) const {
  const Keys* keys = FindSection(section);
  if (keys == nullptr) return std::nullopt;
  auto it = keys->find(key);
  // A key the section lacks is not looked for in the default section, which serves references
  // only.
  if (it == keys->end()) return std::nullopt;
  return Resolve(section, key, it->second);
}

// Each pass replaces every occurrence of the leftmost reference; the named
// key comes from the same section, or from the default section when the
// section lacks it or the reference names the key itself. A reference that
// resolves nowhere stays as written and ends the replacement, and so does one
// whose replacement would pass kMaxResolvedValueSize.
std::string File::Resolve(std::string_view section, std::string_view key, std::string value) const {
  if (value.find('%') == std::string::npos) return value;
  // Never null: Value has found the section before it calls this.
  const Keys* own = FindSection(section);
  const Keys* defaults = FindSection(kDefaultSection);
  for (int pass = 0; pass < kMaxReferencePasses; ++pass) {
    // A copy, since FindReference's view points into value, which is replaced below; name then
    // points into the copy.
    std::string reference(FindReference(value));
    if (reference.empty()) break;
    std::string_view name = std::string_view(reference).substr(2, reference.size() - 4);
    const std::string* target = nullptr;
    // With pipeline = %(pipeline)s-v2 in [es] and pipeline = logs in [DEFAULT], the key skips
    // itself, takes the default's text and gives logs-v2.
    if (auto it = own->find(name); it != own->end() && name != key) target = &it->second;
    if (target == nullptr && defaults != nullptr) {
      if (auto it = defaults->find(name); it != defaults->end()) target = &it->second;
    }
    if (target == nullptr) break;
    size_t count = CountOccurrences(value, reference);
    // The new size is worked out before anything is built. In the default section a = %(a)s%(a)s
    // has 10 bytes and doubles with each pass: 16 passes give 655360, and the next would exceed
    // 1048576.
    if (value.size() - count * reference.size() + count * target->size() > kMaxResolvedValueSize) break;
    value = base::ReplaceAll(value, reference, *target);
  }
  return value;
}

base::Result<File> Parse(std::string_view text) {
  File file;
  file.Section(kDefaultSection);
  std::string section(kDefaultSection);
  LineReader reader(SkipByteOrderMark(text));
  // The last line sets eof while it is read, and is still handled in that round.
  while (!reader.eof()) {
    std::string_view line = TrimLeft(reader.Next());
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;

    if (line[0] == '[') {
      // The last ] on the line ends the name, which is not trimmed: [ es ] is not the section es.
      size_t close = line.rfind(']');
      if (close == std::string_view::npos) return base::Fail("unclosed section: " + std::string(line));
      section = std::string(line.substr(1, close - 1));
      if (section.empty()) return base::Fail("empty section name");
      file.Section(section);
      continue;
    }

    base::Result<KeyName> key = ReadKeyName(line);
    if (!key.ok()) return key.failure();
    base::Result<std::string> value = ReadValue(reader, line.substr(key->value_offset));
    if (!value.ok()) return value.failure();
    if (key->name.empty()) return base::Fail("error creating new key: empty key name");
    file.Set(section, key->name, std::move(*value));
  }
  return file;
}

base::Result<File> Load(const std::string& path) {
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(SystemError("open", path, errno));
  std::string text;
  char buffer[8192];
  while (true) {
    ssize_t n = read(fd.get(), buffer, sizeof(buffer));
    // A read interrupted by a signal delivered nothing, so it is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(SystemError("read", path, errno));
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return Parse(text);
}

std::optional<int64_t> ParseInt64(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;

  unsigned base = 10;
  bool prefix = false;  // a prefix counts as a digit before an underscore
  // A lone 0 stays decimal. 010 gives 8 and 08 gives nullopt; 0x without digits takes the octal
  // branch, where x is no digit, and fails as well.
  if (s[0] == '0' && s.size() >= 2) {
    char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (s.size() >= 3 && (letter == 'b' || letter == 'o' || letter == 'x')) {
      base = letter == 'b' ? 2 : letter == 'o' ? 8 : 16;
      s.remove_prefix(2);
      prefix = true;
    } else {
      base = 8;
      s.remove_prefix(1);
      prefix = true;  // the leading 0 is itself a digit
    }
  }

  uint64_t magnitude = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  bool last_was_digit = prefix;
  bool last_was_underscore = false;
  for (char c : s) {
    if (c == '_') {
      // Refuses _1 and 1__0 but takes 0x_1, since a prefix counts as a digit.
      if (!last_was_digit) return std::nullopt;
      last_was_digit = false;
      last_was_underscore = true;
      continue;
    }
    unsigned digit;
    unsigned char lower = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower >= '0' && lower <= '9') {
      digit = lower - '0';
    } else if (lower >= 'a' && lower <= 'z') {
      digit = lower - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    // Tested before the multiplication, so magnitude never wraps. For 9223372036854775808 the last
    // step finds 922337203685477580 above (limit - 8) / 10 = 922337203685477579 and refuses; with
    // a minus sign the limit is one higher and the number passes.
    if (magnitude > (limit - digit) / base) return std::nullopt;
    magnitude = magnitude * base + digit;
    last_was_digit = true;
    last_was_underscore = false;
  }
  if (last_was_underscore) return std::nullopt;
  // 2^63 has no positive int64_t to negate, so INT64_MIN is returned directly.
  if (negative) return magnitude == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

}  // namespace orvenna::ini
