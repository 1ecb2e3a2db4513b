// Orvenna's entry point: parses the command line, prints the version or
// runs the service until its shutdown.
#include <unistd.h>

#include <string>
#include <vector>

#include "main/flags.h"
#include "base/io.h"
#include "service/run.h"
#include "service/version.h"

namespace {

constexpr char kBanner[] = "Zorbel Orvenna \nversion: ";

void Write(int fd, const std::string& text) { orvenna::platform::WriteAll(fd, text); }

}  // namespace

int main(int argc, char** argv) {
  std::string conf_path;
  bool show_version = false;
  orvenna::platform::FlagSet flags;
  flags.String("c", &conf_path, "./orvenna.conf", "使用配置文件启动");
  flags.Bool("v", &show_version, false, "查看当前程序版本");

  std::string program = argc > 0 ? argv[0] : "orvenna";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  orvenna::platform::FlagSet::Result parsed = flags.Parse(args);
  switch (parsed.outcome) {
    case orvenna::platform::FlagSet::Outcome::kHelp:
      Write(STDERR_FILENO, flags.Usage(program));
      return 0;
    case orvenna::platform::FlagSet::Outcome::kError:
      Write(STDERR_FILENO, parsed.error + "\n" + flags.Usage(program));
      return 2;
    case orvenna::platform::FlagSet::Outcome::kParsed:
      break;
  }
  if (show_version) {
    Write(STDOUT_FILENO, std::string(kBanner) + " " + orvenna::kernel::kVersion + "\n");
    return 0;
  }
  orvenna::kernel::Run(conf_path);
}
