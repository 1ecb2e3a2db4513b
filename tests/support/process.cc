/*
 * Starts child processes with fork and execve and follows them by PID until they are reaped. Spawn
 * prepares files, arguments and environment in the parent, and the child only redirects its
 * descriptors, applies its settings and executes the program. `exit_` is the state the other
 * methods turn on: while it is empty the PID still belongs to the child, and once WaitFor fills it
 * no signal or wait is issued again. The file also has helpers for temp paths and a free port.
 */
#include "support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/wait.h"

extern char** environ;

namespace orvenna::test {
namespace {

std::string TempRoot() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// A new empty file under the temp dir, closed again; empty path on failure.
std::string MakeTempFile(const char* prefix) {
  std::string path = TempRoot() + "/" + prefix + "XXXXXX";
  // mkstemp writes the chosen name over the X's in place, so `path` then holds the real name.
  int fd = mkstemp(path.data());
  if (fd < 0) return {};
  close(fd);
  return path;
}

// Opens the file afresh each time, so a call during the child's run returns what has been written
// up to then. A file that cannot be opened reads as empty.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// An exit with code 3 gives {3, 0}; an end by SIGKILL gives {-1, 9}.
ExitInfo ExitInfoOf(int status) {
  if (WIFSIGNALED(status)) return {-1, WTERMSIG(status)};
  return {WEXITSTATUS(status), 0};
}

}  // namespace

std::unique_ptr<Process> Process::Spawn(const ProcessOptions& options, std::string* error) {
  auto fail = [&](std::string text) -> std::unique_ptr<Process> {
    if (error != nullptr) *error = std::move(text);
    return nullptr;
  };
  if (options.argv.empty()) return fail("no program");
  std::string out_path = MakeTempFile("orvenna-out-");
  std::string err_path = MakeTempFile("orvenna-err-");
  if (out_path.empty() || err_path.empty()) return fail("cannot create capture files");

  // Everything the child needs is built before fork: between fork and exec
  // only async-signal-safe calls run (the parent has threads).
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  for (const auto& [name, value] : options.env) env_strings.push_back(name + "=" + value);
  // The pointers are taken only once env_strings is complete, since growing the vector could move
  // the strings and leave them dangling.
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  const char* out_target = options.stdout_to_null ? "/dev/null" : out_path.c_str();
  int pipe_fds[2] = {-1, -1};
  // Close-on-exec keeps both original ends out of executed programs; the copy dup2 puts on
  // descriptor 1 lacks the flag and survives. A stray reading end in a child would keep
  // CloseStdout from breaking the pipe.
  if (options.stdout_pipe && pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));

  pid_t pid = fork();
  if (pid < 0) return fail(std::string("fork: ") + std::strerror(errno));
  // Errors from here on cannot reach `*error`: Spawn has a Process to return already, and the
  // failure shows as exit code 127.
  if (pid == 0) {
    int out = pipe_fds[1] >= 0 ? pipe_fds[1] : open(out_target, O_WRONLY | O_APPEND);
    int err = open(err_path.c_str(), O_WRONLY | O_APPEND);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (cwd != nullptr && chdir(cwd) != 0) _exit(127);
    // The limit is lowered only after the files above are open, so a small value cannot make those
    // opens fail. It carries over execve.
    if (options.open_files) {
      const rlimit limit{static_cast<rlim_t>(options.open_files->soft), static_cast<rlim_t>(options.open_files->hard)};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its writing end, or reading would never meet the end of the stream after
  // the child exits.
  if (pipe_fds[1] >= 0) close(pipe_fds[1]);
  return std::unique_ptr<Process>(new Process(pid, std::move(out_path), std::move(err_path), pipe_fds[0]));
}

Process::Process(pid_t pid, std::string stdout_path, std::string stderr_path, int stdout_pipe)
    : pid_(pid), stdout_path_(std::move(stdout_path)), stderr_path_(std::move(stderr_path)),
      stdout_pipe_(stdout_pipe) {}

std::string Process::ReadStdout(std::chrono::milliseconds timeout) {
  std::string out;
  if (stdout_pipe_ < 0) return out;
  pollfd p{stdout_pipe_, POLLIN, 0};
  // Only this first poll waits. The loop then drains what is there, polling with no wait before
  // each further read so that read does not block. When the writers are gone, read returns 0 and
  // ends it.
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return out;
  char chunk[65536];
  do {
    ssize_t n = read(stdout_pipe_, chunk, sizeof(chunk));
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  } while (poll(&p, 1, 0) > 0);
  return out;
}

void Process::CloseStdout() {
  if (stdout_pipe_ >= 0) close(stdout_pipe_);
  // The -1 makes a second call harmless and lets later ReadStdout calls return empty at once.
  stdout_pipe_ = -1;
}

Process::~Process() {
  if (!exit_.has_value()) {
    kill(pid_, SIGKILL);
    int status = 0;
    // Blocks until the killed child is reaped, so no zombie remains; a wait interrupted by a
    // signal is repeated.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  CloseStdout();
  unlink(stdout_path_.c_str());
  unlink(stderr_path_.c_str());
}

void Process::Signal(int signal) {
  if (!exit_.has_value()) kill(pid_, signal);
}

std::optional<ExitInfo> Process::WaitFor(std::chrono::milliseconds timeout) {
  // Nothing here is told of the child's end (SIGCHLD is left to the code
  // under test): it is looked for.
  WaitUntil(
      [this] {
        int status = 0;
        // WNOHANG returns 0 while the child runs. Testing `exit_` first avoids waiting on a PID
        // already reaped, so later calls return the stored result.
        if (!exit_.has_value() && waitpid(pid_, &status, WNOHANG) == pid_) exit_ = ExitInfoOf(status);
        return exit_.has_value();
      },
      timeout);
  return exit_;
}

std::string Process::Stdout() const { return ReadWhole(stdout_path_); }
std::string Process::Stderr() const { return ReadWhole(stderr_path_); }

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  int port = 0;
  // Binding to port 0 lets the kernel choose a free port, and getsockname reads back which one.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

std::string MakeTempDir(const std::string& prefix) {
  std::string path = TempRoot() + "/" + prefix + "XXXXXX";
  if (mkdtemp(path.data()) == nullptr) return {};
  return path;
}

void RemoveTree(const std::string& path) {
  std::error_code ignored;
  // The error_code overload reports failures without throwing, so a path that is missing or cannot
  // be removed does not fail the test.
  std::filesystem::remove_all(path, ignored);
}

}  // namespace orvenna::test
