/*
 * Options are registered with pointers to variables the caller owns, then one walk over the
 * arguments stores each value as it is met. String and Bool have to run before Parse, because an
 * argument is matched against the options registered so far. Values stored before a bad argument
 * stay stored, so the outcome has to be looked at before the variables are used. Usage prints from
 * the same list.
 */
#include "main/flags.h"

#include <algorithm>

#include "base/strings.h"

namespace orvenna::flags {

void FlagSet::String(std::string name, std::string* target, std::string default_value,
                     std::string usage) {
  *target = default_value;
  // default_value is moved away here, so the copy into *target has to come first.
  flags_.push_back({std::move(name), std::move(usage), std::move(default_value), target, nullptr});
}

void FlagSet::Bool(std::string name, bool* target, bool default_value, std::string usage) {
  *target = default_value;
  // The default is kept as the text "true" or "false", which Usage later compares and prints.
  flags_.push_back(
      {std::move(name), std::move(usage), default_value ? "true" : "false", nullptr, target});
}

// The pointer leads into flags_, so registering another option may invalidate it. With a name
// registered twice, the first one is found.
FlagSet::Flag* FlagSet::Find(std::string_view name) {
  auto it = std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
  return it == flags_.end() ? nullptr : &*it;
}

base::Status FlagSet::SetBool(Flag& flag, std::string_view value) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), value) != std::end(kTrue)) {
    *flag.boolean = true;
    return {};
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), value) != std::end(kFalse)) {
    *flag.boolean = false;
    return {};
  }
  return base::Fail("invalid boolean value " + base::Quote(value) + " for -" + flag.name + ": parse error");
}

FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args) {
  Result result;
  size_t i = 0;
  auto fail = [&](std::string error) {
    result.outcome = Outcome::kError;
    result.error = std::move(error);
    return result;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option, or a lone "-"
    size_t minuses = arg[1] == '-' ? 2 : 1;
    if (arg == "--") {
      ++i;  // dropped: it only ends the options
      break;
    }
    std::string_view name = std::string_view(arg).substr(minuses);
    // After one or two minus signs are cut, "---x" leaves "-x" and "-=x" leaves "=x"; both are
    // refused.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    // From here i names the following argument, which a text option without '=' takes as its value
    // below.
    ++i;
    std::string_view value;
    // Only the first '=' splits: "-c=a=b" gives the name "c" and the value "a=b", and "-c=" gives
    // an empty value that still counts as given.
    size_t eq = name.find('=');
    bool has_value = eq != std::string_view::npos;
    if (has_value) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    Flag* flag = Find(name);
    if (flag == nullptr) {
      // Tested only after the lookup has failed, so a registered option called h or help wins over
      // the listing.
      if (name == "h" || name == "help") {
        result.outcome = Outcome::kHelp;
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (flag->boolean != nullptr) {
      // A switch does not take the next argument: "-v false" sets it to true, and "false" then
      // ends the options.
      if (!has_value) {
        *flag->boolean = true;
      } else if (base::Status set = SetBool(*flag, value); !set.ok()) {
        return fail(set.error());
      }
      continue;
    }
    if (!has_value) {
      if (i == args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[i++];  // taken whatever it looks like
    }
    *flag->text = std::string(value);
  }
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string FlagSet::Usage(std::string_view program) const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const Flag* f : sorted) {
    // "  -v" is four characters long, so its help follows on the same line; "  -c string" has
    // eleven and its help goes on the next.
    std::string entry = "  -" + f->name;
    if (f->text != nullptr) entry += " string";
    // A short entry takes its help on the same line after a tab.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += f->usage;
    bool zero = f->boolean != nullptr ? f->default_value == "false" : f->default_value.empty();
    if (!zero) {
      entry += " (default " + (f->text != nullptr ? base::Quote(f->default_value) : f->default_value) + ")";
    }
    out += entry + "\n";
  }
  return out;
}

}  // namespace orvenna::flags
