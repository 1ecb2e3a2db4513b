// The network-fault tier's links: a network namespace in which one instance
// of the service runs, and the host's side of its links, so that the
// instance's traffic to the brokers, the node and etcd crosses links the
// test cuts, slows or thins out while both ends stay up.
//
// The peers. The tier's stack (peers.sh, a ctest fixture) listens on two
// addresses that the tier puts on a bridge of the host that has no port
// (onfpeers): 10.213.0.1 for the node's HTTP port and etcd's client port,
// 10.213.0.2 for the brokers, which advertise it (scripts/stack.sh
// --address, --kafka-address). They are the host's own addresses, so an
// instance outside the namespace, the test and its tools reach them as they
// would reach 127.0.0.1, with no link in the way, and every other tier keeps
// its loopback stack. A namespace cannot reach the host's loopback: hence
// addresses of their own, in a range (10.213.0.0/16) whose route on the host
// is "unreachable" where no link of the tier holds a part of it.
//
// A namespace. `ip netns` makes it; a veth pair joins it to the host:
// 10.213.n.2/30 inside, 10.213.n.1 on the host, and the namespace's routes
// send both peer addresses over it (the host forwards nothing: it is the
// peers' own address). With a delayed brokers link, 10.213.0.2 goes over a
// second link instead: a tap device inside (10.213.n.6/30) served by a vde
// hub that runs in the namespace, a wirefilter on the host between that hub
// and a tap device of the host (10.213.n.5), whose delay (both ways, none at
// first) is set through wirefilter's management socket while the instance
// runs. Routes go by destination only, so every reply takes the link its
// request took. The instance's metrics listen on 10.213.n.2, which no fault
// touches.
//
// Faults. An nftables table in the namespace (inet netfault) drops what goes
// to a peer (output) and what comes from it (input), matched by address and
// ports: all of it for a cut, a share drawn at random (numgen) for loss.
// Heal empties the table. The delay is wirefilter's.
//
// Removal. The destructor kills the hub and the wirefilter by PID (their
// taps go with them) and deletes the namespace (its veth pair and its table
// go with it); the host's sockets to the namespace's addresses are ended
// (ss -K). Each namespace and process is also written to the tier's ledger,
// which the fixture's stop walks, so that a test killed by its time-out
// leaves nothing either. One thread uses a Namespace; Connect may be called
// from any thread.
#ifndef ORVENNA_TESTS_NETFAULT_NETFAULT_SUPPORT_H_
#define ORVENNA_TESTS_NETFAULT_NETFAULT_SUPPORT_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvenna::test::netfault {

// The tier's addresses, as peers.sh wrote them ($ORVENNA_NETFAULT_ENV).
struct TierAddresses {
  std::string peers;    // the node and etcd
  std::string brokers;  // the brokers
  std::string ledger;   // the file that lists what the tests made
};
std::optional<TierAddresses> ReadTierAddresses(std::string* error);

// Why the tier cannot run on this host (not root, a tool missing); empty
// when it can.
std::string HostUnfit();

// A peer as the namespace sees it: an address and its TCP ports (none:
// every port of the address).
struct Peer {
  std::string name;
  std::string address;
  std::vector<int> ports;
};

enum class Direction { kBoth, kToPeer, kFromPeer };

// The packets the faults' rules met since they were written: every packet
// of a lossy peer (seen), and those dropped (by a cut or a loss).
struct PacketCounts {
  int64_t seen = 0;
  int64_t dropped = 0;
};

struct NamespaceOptions {
  // The brokers' address over the wirefilter link instead of the veth pair.
  bool delayed_brokers = false;
};

class Namespace {
 public:
  // Makes the namespace and its links; nullptr with `*error` set (and
  // whatever was made removed) on failure.
  static std::unique_ptr<Namespace> Make(const TierAddresses& tier, const NamespaceOptions& options,
                                         std::string* error);
  ~Namespace();
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  const std::string& name() const { return name_; }
  // The namespace's end of the veth pair.
  const std::string& address() const { return address_; }
  // `ip netns exec NAME`: what a command is run behind to run inside.
  std::vector<std::string> Launcher() const;

  // Adds the drop of every packet to and/or from `peer`.
  bool Cut(const Peer& peer, Direction direction, std::string* error);
  // Adds the drop of `percent` of the packets each way between the namespace
  // and `peer`, each packet drawn on its own.
  bool Lose(const Peer& peer, int percent, std::string* error);
  // Drops no packet any more (and counts none).
  bool Heal(std::string* error);
  // What the rules counted; nullopt with `*error` set when nft did not say.
  std::optional<PacketCounts> Counted(std::string* error) const;
  // wirefilter's delay of the brokers link, each way: "200+50" (200 ms, give
  // or take 50, uniformly), "0" for none. Only with delayed_brokers.
  bool Delay(const std::string& spec, std::string* error);

  // Seconds a TCP connect from inside the namespace to address:port took;
  // nullopt when it did not succeed within `limit` (a cut).
  std::optional<double> Connect(const std::string& address, int port, std::chrono::milliseconds limit) const;

 private:
  Namespace(std::string name, int link, std::string dir, std::string ledger);
  bool MakeLinks(const TierAddresses& tier, const NamespaceOptions& options, std::string* error);
  bool MakeDelayedLink(const std::string& brokers, std::string* error);
  bool Ip(std::vector<std::string> args, std::string* error) const;
  bool WriteTable(std::string* error);
  void Record(const std::string& line) const;

  // A daemon of the delayed link: its PID and a mark its command line holds.
  struct Daemon {
    pid_t pid = 0;
    std::string mark;
  };
  std::optional<Daemon> StartDaemon(std::vector<std::string> argv, const std::string& pidfile, std::string* error);
  static void StopDaemon(const Daemon& daemon);

  const std::string name_;
  const int link_;          // n of 10.213.n.0/24
  const std::string dir_;   // the hub's socket, pid files, the management socket
  const std::string ledger_;
  std::string address_;
  std::string host_tap_;    // the host's tap of the delayed link
  std::vector<Daemon> daemons_;
  std::vector<std::string> out_rules_;  // nftables rules of the output chain
  std::vector<std::string> in_rules_;   // and of the input chain
  bool made_ = false;       // the namespace exists
};

}  // namespace orvenna::test::netfault

#endif  // ORVENNA_TESTS_NETFAULT_NETFAULT_SUPPORT_H_
