/*
 * Builds a network namespace joined to the host by links of its own and puts faults between what
 * runs inside it and its peers. Make chooses a free link number, notes the namespace in the
 * ledger, then makes the links and an nftables table; the destructor undoes this, also after a
 * half-finished Make. Packet loss comes from two rule lists, which Cut and Lose add to and Heal
 * clears, each writing the whole table anew. Delay works on an optional second link, through the
 * console of the daemon that carries it.
 */
#include "netfault/netfault_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "real/real_support.h"
#include "support/process.h"
#include "support/wait.h"

namespace orvenna::test::netfault {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every ip and nft command ends well within this; a hung one is killed.
constexpr auto kCommandLimit = 20s;
// How long a daemon of the delayed link may take to write its pid file,
// and its tap to appear.
constexpr auto kDaemonStart = 5s;

// 10.213.<link>.<host>: the link's number is the third byte.
std::string LinkAddress(int link, int host) {
  return "10.213." + std::to_string(link) + "." + std::to_string(host);
}

// The path of `program` on $PATH; empty when it is on none.
std::string PathOf(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return dir + "/" + program;
  }
  return "";
}

// `argv` run to its end, its program found on $PATH.
real::RunResult RunCommand(std::vector<std::string> argv, std::chrono::seconds limit) {
  if (std::string path = PathOf(argv[0]); !path.empty()) argv[0] = path;
  return real::RunToEnd(argv, limit);
}

bool Run(const std::vector<std::string>& argv, std::string* error) {
  real::RunResult r = RunCommand(argv, std::chrono::duration_cast<std::chrono::seconds>(kCommandLimit));
  if (r.code == 0) return true;
  std::string command;
  for (const std::string& word : argv) command += (command.empty() ? "" : " ") + word;
  *error = command + ": status " + std::to_string(r.code) + ": " + r.out + r.err;
  return false;
}

// The kernel separates the arguments by NUL bytes. A process that is gone, or a zombie, gives an
// empty line, which is what makes Runs report an ended daemon.
std::string CommandLineOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : line) {
    if (c == '\0') c = ' ';
  }
  return line;
}

// The pid alone is not enough, since the kernel reuses pids: the mark has to be on the command
// line too, or StopDaemon could signal a stranger.
bool Runs(pid_t pid, const std::string& mark) {
  return pid > 0 && CommandLineOf(pid).find(mark) != std::string::npos;
}

// A link number none of the host's addresses uses yet.
int FreeLink() {
  real::RunResult r = RunCommand({"ip", "-o", "-4", "addr", "show"}, 10s);
  if (r.code != 0) return 0;
  for (int link = 1; link <= 250; ++link) {
    // The dot after the number keeps link 1 from matching an address of link 12. MakeLinks puts
    // such an address on the host, which marks the number as used. The return value 0 means
    // failure.
    if (r.out.find("inet 10.213." + std::to_string(link) + ".") == std::string::npos) return link;
  }
  return 0;
}

// A file descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads from `fd` until the text read holds `until`, at most `limit`.
bool ReadUntil(int fd, const std::string& until, std::chrono::milliseconds limit, std::string* text) {
  const auto deadline = Clock::now() + limit;
  char buffer[1024];
  // The whole text is searched, as `until` may arrive split over two reads. One deadline covers
  // all of them, and the time left is checked before poll, which takes a negative timeout as no
  // limit at all.
  while (text->find(until) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) return false;
    text->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// Outgoing packets carry the peer's port as destination, incoming ones as source: ports 9092 and
// 9093 give "tcp dport { 9092, 9093 }" or the same with sport. With no ports, every IPv4 packet of
// the peer matches, TCP or not.
std::string RuleMatch(const Peer& peer, bool outgoing) {
  std::string match = std::string(outgoing ? "ip daddr " : "ip saddr ") + peer.address;
  if (!peer.ports.empty()) {
    match += outgoing ? " tcp dport { " : " tcp sport { ";
    for (size_t k = 0; k < peer.ports.size(); ++k) match += (k ? ", " : "") + std::to_string(peer.ports[k]);
    match += " }";
  }
  return match;
}

}  // namespace

std::optional<TierAddresses> ReadTierAddresses(std::string* error) {
  const char* path = std::getenv("ORVENNA_NETFAULT_ENV");
  if (path == nullptr || *path == '\0') {
    *error = "ORVENNA_NETFAULT_ENV is not set: run the tier through ctest (-L netfault)";
    return std::nullopt;
  }
  std::ifstream in(path);
  if (!in) {
    *error = std::string("cannot read ") + path + " (the fixture netfault_stack_start failed?)";
    return std::nullopt;
  }
  TierAddresses tier;
  for (std::string line; std::getline(in, line);) {
    // Split at the first '=', so a value may hold more of them. Values are not trimmed or
    // unquoted, and the last of two equal keys wins.
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "NETFAULT_PEER_ADDRESS") tier.peers = value;
    if (key == "NETFAULT_KAFKA_ADDRESS") tier.brokers = value;
    if (key == "NETFAULT_LEDGER") tier.ledger = value;
  }
  if (tier.peers.empty() || tier.brokers.empty()) {
    *error = std::string(path) + " names no peer addresses";
    return std::nullopt;
  }
  return tier;
}

std::string HostUnfit() {
  if (geteuid() != 0) {
    return "the network-fault tier needs root (network namespaces, nftables, tap devices): run it as root";
  }
  std::string missing;
  for (const char* tool : {"ip", "nft", "ss", "vde_switch", "wirefilter"}) {
    if (PathOf(tool).empty()) missing += std::string(missing.empty() ? "" : " ") + tool;
  }
  if (!missing.empty()) {
    return "missing: " + missing + " (Debian's iproute2, nftables, vde-switch, vde-wirefilter: scripts/install-deps.sh)";
  }
  return "";
}

Namespace::Namespace(std::string name, int link, std::string dir, std::string ledger)
    : name_(std::move(name)), link_(link), dir_(std::move(dir)), ledger_(std::move(ledger)) {}

std::unique_ptr<Namespace> Namespace::Make(const TierAddresses& tier, const NamespaceOptions& options,
                                           std::string* error) {
  int link = FreeLink();
  if (link == 0) {
    *error = "no free link number in 10.213.1-250.0";
    return nullptr;
  }
  std::string dir = MakeTempDir("orvenna-netfault");
  if (dir.empty()) {
    *error = "cannot make a folder for the link's sockets";
    return nullptr;
  }
  std::string name = "onf-" + std::to_string(getpid()) + "-" + std::to_string(link);
  std::unique_ptr<Namespace> ns(new Namespace(name, link, dir, tier.ledger));
  // Written first: a test killed right after the namespace exists leaves it
  // to the fixture's stop.
  ns->Record("netns " + name);
  if (!ns->Ip({"netns", "add", name}, error)) return nullptr;
  // Set only after the add succeeded, so that the destructor does not delete a namespace of that
  // name it did not make.
  ns->made_ = true;
  if (!ns->MakeLinks(tier, options, error)) return nullptr;  // the destructor removes what was made
  return ns;
}

bool Namespace::MakeLinks(const TierAddresses& tier, const NamespaceOptions& options, std::string* error) {
  // Linux allows 15 characters for an interface name. The longest here, with link 250 and a pid of
  // seven digits, is 3 + 3 + 1 + 7 = 14.
  const std::string host_end = "onf" + std::to_string(link_) + "v" + std::to_string(getpid());
  address_ = LinkAddress(link_, 2);
  const std::string host_address = LinkAddress(link_, 1);
  // The first failure ends the chain with its own text in *error. The route comes last because the
  // kernel refuses a gateway it cannot reach over a link that is up. No default route is set.
  if (!Ip({"link", "add", host_end, "type", "veth", "peer", "name", "veth0", "netns", name_}, error) ||
      !Ip({"addr", "add", host_address + "/30", "dev", host_end}, error) ||
      !Ip({"link", "set", host_end, "up"}, error) ||
      !Ip({"-n", name_, "link", "set", "lo", "up"}, error) ||
      !Ip({"-n", name_, "addr", "add", address_ + "/30", "dev", "veth0"}, error) ||
      !Ip({"-n", name_, "link", "set", "veth0", "up"}, error) ||
      !Ip({"-n", name_, "route", "add", tier.peers + "/32", "via", host_address}, error)) {
    return false;
  }
  // One segment a packet, as the wire carries them: nftables sees each
  // packet before segmentation, and one 64 KiB packet dropped would be
  // some forty lost at once.
  if (!Ip({"link", "set", host_end, "gso_max_segs", "1"}, error) ||
      !Ip({"-n", name_, "link", "set", "veth0", "gso_max_segs", "1"}, error)) {
    return false;
  }
  if (options.delayed_brokers) {
    if (!MakeDelayedLink(tier.brokers, error)) return false;
  } else if (!Ip({"-n", name_, "route", "add", tier.brokers + "/32", "via", host_address}, error)) {
    return false;
  }
  // With both rule lists empty this writes two bare chains that accept everything, so Counted
  // finds a table even before the first fault.
  return WriteTable(error);
}

// Broker traffic goes through tap0 in the namespace, the hub, the wirefilter and a tap on the
// host. The switch runs inside the namespace so that its tap appears there; the wirefilter runs
// outside and reaches the hub through a socket in dir_, which a network namespace does not hide.
bool Namespace::MakeDelayedLink(const std::string& brokers, std::string* error) {
  const std::string hub = dir_ + "/hub";
  std::optional<Daemon> switch_daemon =
      StartDaemon({"ip", "netns", "exec", name_, "vde_switch", "--daemon", "--pidfile", dir_ + "/hub.pid", "--hub",
                   "--tap", "tap0", "--sock", hub},
                  dir_ + "/hub.pid", error);
  if (!switch_daemon) return false;
  daemons_.push_back(*switch_daemon);
  // A pid file does not prove that the tap exists yet, and setting an address on a missing device
  // would fail.
  auto appears = [&](std::vector<std::string> show) {
    return WaitUntil([&] { return RunCommand(show, 5s).code == 0; }, kDaemonStart, 50ms);
  };
  if (!appears({"ip", "-n", name_, "link", "show", "tap0"})) {
    *error = "the hub's tap tap0 did not appear in " + name_;
    return false;
  }
  const std::string tap_address = LinkAddress(link_, 6), host_tap_address = LinkAddress(link_, 5);
  if (!Ip({"-n", name_, "addr", "add", tap_address + "/30", "dev", "tap0"}, error) ||
      !Ip({"-n", name_, "link", "set", "tap0", "up"}, error)) {
    return false;
  }
  host_tap_ = "onf" + std::to_string(link_) + "t" + std::to_string(getpid());
  // Both ways start without delay: Delay sets it while the instance runs.
  std::optional<Daemon> filter = StartDaemon({"wirefilter", "--daemon", "--pidfile", dir_ + "/wirefilter.pid", "-M",
                                              dir_ + "/wirefilter.mgmt", "-v", hub + ":tap://" + host_tap_},
                                             dir_ + "/wirefilter.pid", error);
  if (!filter) return false;
  daemons_.push_back(*filter);
  if (!appears({"ip", "link", "show", host_tap_})) {
    *error = "wirefilter's tap " + host_tap_ + " did not appear";
    return false;
  }
  return Ip({"addr", "add", host_tap_address + "/30", "dev", host_tap_}, error) &&
         Ip({"link", "set", host_tap_, "up"}, error) &&
         Ip({"-n", name_, "route", "add", brokers + "/32", "via", host_tap_address}, error);
}

std::optional<Namespace::Daemon> Namespace::StartDaemon(std::vector<std::string> argv, const std::string& pidfile,
                                                        std::string* error) {
  // The mark is the daemon's own file: no other process names it.
  Daemon daemon{0, pidfile};
  if (!Run(argv, error)) return std::nullopt;
  // The file may be missing or still empty when first read; both leave the pid at 0 and lead to
  // another try.
  WaitUntil(
      [&] {
        std::ifstream in(pidfile);
        return static_cast<bool>(in >> daemon.pid) && daemon.pid > 0;
      },
      kDaemonStart, 20ms);
  if (daemon.pid <= 0) {
    *error = argv[0] + " wrote no pid into " + pidfile;
    return std::nullopt;
  }
  Record("pid " + std::to_string(daemon.pid) + " " + daemon.mark);
  return daemon;
}

// A daemon that is gone, or whose pid now belongs to another process, is left alone. Otherwise it
// gets 5 s to end on SIGTERM, and another 5 s are allowed after SIGKILL.
void Namespace::StopDaemon(const Daemon& daemon) {
  if (!Runs(daemon.pid, daemon.mark)) return;
  kill(daemon.pid, SIGTERM);
  if (WaitUntil([&] { return !Runs(daemon.pid, daemon.mark); }, 5s, 20ms)) return;
  kill(daemon.pid, SIGKILL);
  WaitUntil([&] { return !Runs(daemon.pid, daemon.mark); }, 5s, 20ms);
}

Namespace::~Namespace() {
  // The wirefilter first: it holds the hub's socket.
  for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) StopDaemon(*it);
  std::string error;
  // Deleting the namespace destroys veth0, and the host's end of the pair goes with it.
  if (made_) Ip({"netns", "del", name_}, &error);
  // A peer's sockets to the namespace would send on (retransmits, FINs)
  // to an address whose link is gone.
  const std::string range = "10.213." + std::to_string(link_) + ".0/24";
  RunCommand({"ss", "-K", "-tan", "dst", range}, 10s);
  RunCommand({"ss", "-K", "-tan", "src", range}, 10s);
  RemoveTree(dir_);
}

std::vector<std::string> Namespace::Launcher() const { return {PathOf("ip"), "netns", "exec", name_}; }

bool Namespace::Ip(std::vector<std::string> args, std::string* error) const {
  args.insert(args.begin(), "ip");
  return Run(args, error);
}

// The table's counters start from 0 on every write, because the old table is deleted: read Counted
// before the next Cut, Lose or Heal, or its numbers are gone.
bool Namespace::WriteTable(std::string* error) {
  std::ostringstream table;
  // Made (if missing), removed and made anew in one transaction: the rules
  // change at once.
  table << "table inet netfault\ndelete table inet netfault\ntable inet netfault {\n";
  table << "  chain out {\n    type filter hook output priority 0; policy accept;\n";
  for (const std::string& rule : out_rules_) table << "    " << rule << "\n";
  table << "  }\n  chain in {\n    type filter hook input priority 0; policy accept;\n";
  for (const std::string& rule : in_rules_) table << "    " << rule << "\n";
  table << "  }\n}\n";
  const std::string path = dir_ + "/table.nft";
  std::ofstream(path) << table.str();
  return Run({"ip", "netns", "exec", name_, "nft", "-f", path}, error);
}

bool Namespace::Cut(const Peer& peer, Direction direction, std::string* error) {
  // Each test excludes the opposite direction, so a cut both ways adds both rules. Rules add up
  // over calls until Heal, and one whose write failed stays in the list for the next.
  if (direction != Direction::kFromPeer) out_rules_.push_back(RuleMatch(peer, true) + " counter drop");
  if (direction != Direction::kToPeer) in_rules_.push_back(RuleMatch(peer, false) + " counter drop");
  return WriteTable(error);
}

bool Namespace::Lose(const Peer& peer, int percent, std::string* error) {
  // A rule that counts every packet, then one that drops a share of them.
  const std::string share = " numgen random mod 100 < " + std::to_string(percent) + " counter drop";
  // numgen gives 0 to 99, so at 5 percent the values 0 to 4 drop the packet. The counting rule has
  // no verdict and lets the packet go on; placed second, it would miss the dropped ones. Each
  // direction draws on its own: at 10 percent a packet and its reply both get through in 0.9 * 0.9
  // = 81 of 100 cases.
  for (bool outgoing : {true, false}) {
    std::vector<std::string>& rules = outgoing ? out_rules_ : in_rules_;
    rules.push_back(RuleMatch(peer, outgoing) + " counter");
    rules.push_back(RuleMatch(peer, outgoing) + share);
  }
  return WriteTable(error);
}

std::optional<PacketCounts> Namespace::Counted(std::string* error) const {
  real::RunResult r = RunCommand({"ip", "netns", "exec", name_, "nft", "list", "table", "inet", "netfault"}, 10s);
  if (r.code != 0) {
    *error = "nft list table: " + r.out + r.err;
    return std::nullopt;
  }
  PacketCounts counts;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find("counter packets ");
    if (at == std::string::npos) continue;
    // 16 is the length of "counter packets ", and atoll stops at the blank after the number:
    // "counter packets 12 bytes 720 drop" adds 12 to dropped. A packet lost under Lose passes both
    // of its rules and is in both sums; a Cut rule adds to dropped alone.
    int64_t packets = std::atoll(line.c_str() + at + 16);
    (line.find(" drop", at) != std::string::npos ? counts.dropped : counts.seen) += packets;
  }
  return counts;
}

bool Namespace::Heal(std::string* error) {
  out_rules_.clear();
  in_rules_.clear();
  return WriteTable(error);
}

bool Namespace::Delay(const std::string& spec, std::string* error) {
  if (host_tap_.empty()) {
    *error = "this namespace has no delayed brokers link";
    return false;
  }
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir_ + "/wirefilter.mgmt";
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  if (fd.get() < 0 || connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    *error = "cannot reach wirefilter's management socket " + path + ": " + std::strerror(errno);
    return false;
  }
  // The console greets with a banner and a prompt; each command is answered
  // with "1000 Success" (or another code) and the prompt again.
  std::string text;
  if (!ReadUntil(fd.get(), "$ ", 3s, &text)) {
    *error = "wirefilter's console did not answer: " + text;
    return false;
  }
  const std::string command = "delay " + spec + "\n";
  // The greeting's prompt is waited for first and then cleared; left in `text`, it would satisfy
  // the second ReadUntil at once, before the command's answer came.
  text.clear();
  if (write(fd.get(), command.data(), command.size()) != static_cast<ssize_t>(command.size()) ||
      !ReadUntil(fd.get(), "$ ", 3s, &text) || text.find("1000 Success") == std::string::npos) {
    *error = "wirefilter refused \"delay " + spec + "\": " + text;
    return false;
  }
  return true;
}

std::optional<double> Namespace::Connect(const std::string& address, int port, std::chrono::milliseconds limit) const {
  std::optional<double> seconds;
  // A thread of its own enters the namespace (setns moves the calling
  // thread only) and ends with it.
  std::thread([&] {
    Fd ns(open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
    if (ns.get() < 0 || setns(ns.get(), CLONE_NEWNET) != 0) return;
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (fd.get() < 0 || inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return;
    const auto begin = Clock::now();
    // A non-blocking connect returns EINPROGRESS while the handshake is under way. The socket
    // becomes writable when it has ended either way, so SO_ERROR has to tell a connection from a
    // refusal. The time is about one round trip, the link's delay included.
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 && errno != EINPROGRESS) return;
    pollfd p{fd.get(), POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return;
    int failure = 0;
    socklen_t size = sizeof(failure);
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &failure, &size) != 0 || failure != 0) return;
    seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  }).join();
  return seconds;
}

void Namespace::Record(const std::string& line) const {
  // Opened and closed for each line, so the line has reached the file when Record returns, even if
  // the test is killed next.
  if (!ledger_.empty()) std::ofstream(ledger_, std::ios::app) << line << "\n";
}

}  // namespace orvenna::test::netfault
