// How the reader takes an error of its client: the one rule for the errors
// its polls bring and the answers its commits get, at most once and at least
// once. librdkafka retries almost every failure by itself (it connects and
// authenticates again, finds leaders and coordinators again) and marks no
// poll error as one that may pass, so an error ends reading only when the
// client is unusable or the reader's own settings or requests are at fault,
// which no wait mends. Pure functions; any thread may call them.
#ifndef ORVENNA_KAFKA_ERRORS_H_
#define ORVENNA_KAFKA_ERRORS_H_

#include <librdkafka/rdkafka.h>

namespace orvenna::kafka {

enum class ErrorKind {
  // May pass: the read waits and tries again, logged once per streak.
  // Refused access (authentication, authorization) is one: the operator
  // mends it while the service runs.
  kTransient,
  // A commit refused because this member's generation is over or a new one
  // is being formed: the message belongs to its partition's next owner. A
  // poll error of this kind is taken as transient.
  kRebalance,
  // No wait mends it: the read fails, and its consumer ends.
  kEndsReading,
};

// The kind of `err`. kEndsReading for RD_KAFKA_RESP_ERR__FATAL (the client
// is unusable; rd_kafka_fatal_error says why) and the faults of the
// reader's own settings or requests that the brokers refuse each time the
// same way: an argument the client refuses, the group id, the session
// time-out, the commit's metadata or size. Every other error is transient.
ErrorKind KindOf(rd_kafka_resp_err_t err);

}  // namespace orvenna::kafka

#endif  // ORVENNA_KAFKA_ERRORS_H_
