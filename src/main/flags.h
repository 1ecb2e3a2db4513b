// Command-line options with one or two leading minus signs, in the manner
// users of Unix services expect: -name=value or -name value for text,
// -name or -name=bool for switches, -h/-help for the listing. Parsing stops
// at the first argument that is not an option. Used by the main thread
// only; a FlagSet refers to the variables it fills, which must outlive it.
#ifndef ORVENNA_MAIN_FLAGS_H_
#define ORVENNA_MAIN_FLAGS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace orvenna::flags {

class FlagSet {
 public:
  enum class Outcome { kParsed, kHelp, kError };
  struct Result {
    Outcome outcome = Outcome::kParsed;
    std::string error;              // the error line, for kError
    std::vector<std::string> rest;  // arguments after the options
  };

  void String(std::string name, std::string* target, std::string default_value,
              std::string usage);
  void Bool(std::string name, bool* target, bool default_value, std::string usage);

  // Parses the arguments that follow the program name.
  Result Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and one entry per option in name order.
  std::string Usage(std::string_view program) const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string default_value;
    std::string* text = nullptr;  // one of the two targets is set
    bool* boolean = nullptr;
  };

  Flag* Find(std::string_view name);
  // Fails when the value is not accepted.
  static base::Status SetBool(Flag& flag, std::string_view value);

  std::vector<Flag> flags_;
};

}  // namespace orvenna::flags

#endif  // ORVENNA_MAIN_FLAGS_H_
