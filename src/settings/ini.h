// The INI reader of the settings file: parses the whole text into sections of
// keys (or returns the first fault as an error text), and reads a key's value
// with its %(name)s references resolved. A parsed File is a plain value owned
// by its caller; any thread may use its own File.
#ifndef ORVENNA_SETTINGS_INI_H_
#define ORVENNA_SETTINGS_INI_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace orvenna::ini {

// Keys above the first header, and keys under this header, belong here.
inline constexpr std::string_view kDefaultSection = "DEFAULT";

// A reference whose replacement would make the value longer than this ends
// the replacement, so that keys referring to themselves twice cannot grow a
// value without bound.
inline constexpr size_t kMaxResolvedValueSize = 1 << 20;

class File {
 public:
  using Keys = std::map<std::string, std::string, std::less<>>;

  // The keys of `section` as parsed (references unresolved), or nullptr.
  const Keys* FindSection(std::string_view section) const;
  // Every section as parsed, by name.
  const std::map<std::string, Keys, std::less<>>& Sections() const { return sections_; }

  // The value of `key` in `section` after reference resolution, or nullopt
  // when the section or the key is absent. Names are compared with their case.
  std::optional<std::string> Value(std::string_view section, std::string_view key) const;

  // Parser side: adds the section when new, then sets `key` (a repeated key
  // replaces the earlier value).
  void Set(std::string_view section, std::string_view key, std::string value);
  Keys& Section(std::string_view section);

 private:
  std::string Resolve(std::string_view section, std::string_view key, std::string value) const;

  std::map<std::string, Keys, std::less<>> sections_;
};

// Parses INI text: the file, or the reader's error text. The first
// malformed line ends the parse with its error.
base::Result<File> Parse(std::string_view text);

// Reads the file at `path` and parses it. A failed open or read gives
// "open <path>: <reason>" or "read <path>: <reason>".
base::Result<File> Load(const std::string& path);

// A signed 64-bit integer: optional sign, then decimal digits, or digits
// after 0x (16), 0o or a bare leading 0 (8), 0b (2), single underscores
// between digits and after a prefix. nullopt for anything else, including
// values out of range.
std::optional<int64_t> ParseInt64(std::string_view text);

}  // namespace orvenna::ini

#endif  // ORVENNA_SETTINGS_INI_H_
