// How the reader takes an error of its client: the one rule for the errors
// its polls bring and the answers its commits get, at most once and at least
// once. librdkafka retries almost every failure by itself (it connects and
// authenticates again, finds leaders and coordinators again) and marks no
// poll error as one that may pass, so an error ends reading only when the
// client is unusable or the reader's own settings or requests are at fault,
// which no wait mends. Also here: what a failure of TLS or of the login
// toward the brokers means in plain words. Pure functions; any thread may
// call them.
#ifndef ORVENNA_KAFKA_ERRORS_H_
#define ORVENNA_KAFKA_ERRORS_H_

#include <string>
#include <string_view>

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

// The text of a commit that failed with `err`, in both modes:
// "commit failed: <the client's text>".
std::string CommitFailure(rd_kafka_resp_err_t err);

// What the plain words of a failure say about the client's login.
struct LoginFacts {
  std::string mechanism;  // the SASL mechanism; empty without SASL
  std::string username;
  bool client_certificate = false;  // a certificate is offered (mutual TLS)
};

// The cause of a failure to reach the brokers in plain words, when it is
// one of TLS or of the login; empty for any other. `reason` is the client's
// text, `verify_error` the certificate check's error (OpenSSL's X509_V_ERR_*
// code) the client last met, 0 when none:
//   "authentication failed for user orvenna with SCRAM-SHA-512"
//   "the broker's certificate could not be verified: unable to get local issuer certificate"
//   "the host name broker1 does not match the broker's certificate"
//   "the broker refused the client certificate"
std::string PlainCause(rd_kafka_resp_err_t err, std::string_view reason, int verify_error, const LoginFacts& login);

// Why a static member's client was fenced (its fatal error), in plain
// words: another instance joined its group with the same group.instance.id.
std::string FencedCause(std::string_view group_instance_id);

// Whether a client of `version` (rd_kafka_version()'s form) is one that
// cannot log in with SCRAM to Kafka 4 brokers: older than 2.6.1.
bool CannotScramToKafka4(int version);

// The line that says so, naming the client's version.
std::string ScramToKafka4Line(std::string_view version);

}  // namespace orvenna::kafka

#endif  // ORVENNA_KAFKA_ERRORS_H_
