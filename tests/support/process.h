// A child process for tests: spawned with extra environment variables and a
// working directory, its standard output and error captured in temp files
// that can be read while it runs. The Process object owns the child: its
// destructor kills it by PID (SIGKILL) if it still runs, and reaps it. One
// thread at a time uses a Process.
#ifndef ORVENNA_TESTS_SUPPORT_PROCESS_H_
#define ORVENNA_TESTS_SUPPORT_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvenna::test {

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is the program path
  std::vector<std::pair<std::string, std::string>> env;  // added to this process's environment
  std::string cwd;  // empty: the current directory
  bool stdout_to_null = false;  // standard output goes to /dev/null, not kept
  // Standard output goes into a pipe whose reading end the Process holds
  // (ReadStdout, CloseStdout), as when the service's output is piped to a
  // program.
  bool stdout_pipe = false;
  // The child's limit on open files, soft and hard, when set; else this
  // process's.
  struct OpenFiles {
    uint64_t soft = 0;
    uint64_t hard = 0;
  };
  std::optional<OpenFiles> open_files = std::nullopt;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitInfo {
  int code = -1;   // -1 when ended by a signal
  int signal = 0;  // 0 when it exited
  bool exited() const { return signal == 0; }
};

class Process {
 public:
  // nullptr with `*error` set when the child cannot be started.
  static std::unique_ptr<Process> Spawn(const ProcessOptions& options, std::string* error = nullptr);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `signal` while the child has not been reaped.
  void Signal(int signal);
  // Waits up to `timeout` for the child to end; nullopt if it still runs.
  std::optional<ExitInfo> WaitFor(std::chrono::milliseconds timeout);
  // What the child wrote so far (not with stdout_pipe: see ReadStdout).
  std::string Stdout() const;
  std::string Stderr() const;
  // stdout_pipe: what the pipe holds now, waiting at most `timeout` for
  // the first bytes; and the end of reading it, which the child meets as a
  // broken pipe.
  std::string ReadStdout(std::chrono::milliseconds timeout);
  void CloseStdout();

 private:
  Process(pid_t pid, std::string stdout_path, std::string stderr_path, int stdout_pipe);

  pid_t pid_;
  std::optional<ExitInfo> exit_;  // set once reaped
  std::string stdout_path_;
  std::string stderr_path_;
  int stdout_pipe_ = -1;  // the reading end, with stdout_pipe
};

// A TCP port on 127.0.0.1 that was free a moment ago (0 if none was found).
int FreeLoopbackPort();

// A fresh directory under the temp dir; empty on failure.
std::string MakeTempDir(const std::string& prefix);
// Removes `path` and everything below it.
void RemoveTree(const std::string& path);

}  // namespace orvenna::test

#endif  // ORVENNA_TESTS_SUPPORT_PROCESS_H_
