// `Customer`: one Kafka topic's consumer (reader, formatter, handler chain,
// stop queue), and the registry `CustomerManger` that owns every consumer for
// the life of the process. The manager thread registers and looks them up;
// the topic's read loop alone reads from the reader; any thread may call Exit.
#ifndef ORVENNA_TRANSFER_CUSTOMER_CUSTOMER_H_
#define ORVENNA_TRANSFER_CUSTOMER_CUSTOMER_H_

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/chan.h"
#include "platform/metrics/metrics.h"
#include "platform/mutex.h"
#include "platform/sync.h"
#include "platform/thread_annotations.h"
#include "queue/kafka/reader.h"
#include "transfer/format/format.h"
#include "transfer/handler/handler.h"

namespace orvenna::customer {

// A stop request; it carries nothing.
struct Token {};

class Customer {
 public:
  Customer(std::shared_ptr<kafka::Reader> reader, std::shared_ptr<handler::PipeLine> pipeline,
           format::Formater format);
  Customer(const Customer&) = delete;
  Customer& operator=(const Customer&) = delete;
  // Closes `done` and joins the threads Exit started (CloseDone).
  ~Customer();

  // Set at construction, never changed.
  std::shared_ptr<kafka::Reader> Reader;
  std::shared_ptr<handler::PipeLine> HandlePipeline;
  format::Formater Format;
  // Counts records lost before the chain (no memory to format a message);
  // may be null. Set before the consumer is handed to the manager.
  std::shared_ptr<platform::metrics::Counter> dropped;
  // Stop requests for the read loop; a hand-over queue. The read loop
  // closes it when it ends, so that requests nobody will take return.
  platform::Chan<Token> done{0};

  // Requests that the read loop stop: starts a thread that offers one token
  // on `done` until the loop takes it or `done` is closed. Returns at once.
  // The Customer owns that thread; CloseDone joins it. After CloseDone
  // there is no loop left to stop, and Exit does nothing.
  void Exit();

  // The stop queue.
  platform::Chan<Token>& Listen() { return done; }

  // Ended by the service's shutdown once the sender has given up: a reader
  // that waits for its records to be done closes all the same.
  platform::Context released;
  // Ended when the read loop has returned (its reader is closed).
  platform::Context ended;

  // Called by the read loop when it ends: closes `done`, so that requests
  // nobody will take give up, and joins every thread Exit started.
  void CloseDone();

 private:
  platform::Mutex senders_mu_;
  std::vector<std::thread> senders_ GUARDED_BY(senders_mu_);
  bool done_closed_ GUARDED_BY(senders_mu_) = false;
};

// Topic -> consumer. Entries are added or replaced; only a service that
// follows etcd removes them. Only the functions below touch it, under `mu`.
extern platform::Mutex& mu;
extern std::map<std::string, std::shared_ptr<Customer>>& CustomerManger GUARDED_BY(mu);

// Stores `c` under its reader's topic, replacing any consumer stored there.
void registerManger(std::shared_ptr<Customer> c);

// The consumer registered under `topic`, and whether there is one.
std::pair<std::shared_ptr<Customer>, bool> getCustomer(const std::string& topic);

// Every registered topic, in no fixed order.
std::vector<std::string> RegisteredTopics();

// Removes the entry of `c`'s topic if it is `c` (a newer consumer of the
// topic stays).
void unregisterManger(const std::shared_ptr<Customer>& c);

}  // namespace orvenna::customer

#endif  // ORVENNA_TRANSFER_CUSTOMER_CUSTOMER_H_
