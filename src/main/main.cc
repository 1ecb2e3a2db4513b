// Orvenna's entry point: parses the command line, prints the version or
// runs the service until its shutdown.
#include <unistd.h>

#include <string>
#include <vector>

#include "base/io.h"
#include "main/flags.h"
#include "service/run.h"
#include "service/version.h"

namespace {

constexpr char kBanner[] = "Zorbel Orvenna \nversion: ";

void Write(int fd, const std::string& text) { orvenna::base::WriteAll(fd, text); }

}  // namespace

int main(int argc, char** argv) {
  std::string conf_path;
  bool show_version = false;
  orvenna::flags::FlagSet flag_set;
  flag_set.String("c", &conf_path, "./orvenna.conf", "使用配置文件启动");
  flag_set.Bool("v", &show_version, false, "查看当前程序版本");

  // argc may be 0, and argv[0] is then null; the fixed name stands in, and the argument range
  // below is empty.
  std::string program = argc > 0 ? argv[0] : "orvenna";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  orvenna::flags::FlagSet::Result parsed = flag_set.Parse(args);
  switch (parsed.outcome) {
    case orvenna::flags::FlagSet::Outcome::kHelp:
      Write(STDERR_FILENO, flag_set.Usage(program));
      return 0;
    // A usage error exits with 2 and asked-for help with 0, though both print to standard error.
    case orvenna::flags::FlagSet::Outcome::kError:
      Write(STDERR_FILENO, parsed.error + "\n" + flag_set.Usage(program));
      return 2;
    case orvenna::flags::FlagSet::Outcome::kParsed:
      break;
  }
  // Reached only when the whole line parsed, so "-v" followed by an unknown option reports the
  // error instead.
  if (show_version) {
    Write(STDOUT_FILENO, std::string(kBanner) + " " + orvenna::service::kVersion + "\n");
    return 0;
  }
  // After Run returns, main ends without a return statement, which gives exit status 0.
  orvenna::service::Run(conf_path);
}
