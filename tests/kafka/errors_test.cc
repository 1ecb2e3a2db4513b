// The one rule for the client's errors: which end reading, which mean a
// rebalance, and that everything else is waited out; and the plain words of
// the failures of TLS and of the login, from what librdkafka 2.0.2 said
// against a Kafka 3.9 broker with SASL_SSL and SSL listeners.
#include "kafka/errors.h"

#include <openssl/x509.h>

#include <gtest/gtest.h>

namespace orvenna::kafka {
namespace {

// Each row sends one librdkafka code through KindOf, which has nothing else to decide by. Codes
// with a double underscore are raised inside the client, those with a single one are answers from
// a broker, and both sorts occur under each of the three kinds. The reader's tests rely on this
// split: a commit refused with OFFSET_METADATA_TOO_LARGE makes the read fail, one refused with
// REBALANCE_IN_PROGRESS has its message read again, and COORDINATOR_NOT_AVAILABLE is retried until
// a commit succeeds or a stop comes.
TEST(ErrorKindTest, OnlyAnUnusableClientOrTheReadersOwnFaultsEndReading) {
  struct Case {
    rd_kafka_resp_err_t err;
    // A code moved to kEndsReading turns an outage that would pass into a failed read; one moved
    // out of it leaves the reader retrying something that gets the same refusal each time.
    ErrorKind kind;
  } cases[] = {
      // The client is unusable, or refuses what the reader gives it.
      {RD_KAFKA_RESP_ERR__FATAL, ErrorKind::kEndsReading},
      {RD_KAFKA_RESP_ERR__INVALID_ARG, ErrorKind::kEndsReading},
      // The brokers refuse the reader's own settings or requests, each time
      // the same way.
      {RD_KAFKA_RESP_ERR_INVALID_GROUP_ID, ErrorKind::kEndsReading},
      {RD_KAFKA_RESP_ERR_INVALID_SESSION_TIMEOUT, ErrorKind::kEndsReading},
      {RD_KAFKA_RESP_ERR_OFFSET_METADATA_TOO_LARGE, ErrorKind::kEndsReading},
      {RD_KAFKA_RESP_ERR_INVALID_COMMIT_OFFSET_SIZE, ErrorKind::kEndsReading},
      // The generation is over or being formed.
      {RD_KAFKA_RESP_ERR_REBALANCE_IN_PROGRESS, ErrorKind::kRebalance},
      {RD_KAFKA_RESP_ERR_ILLEGAL_GENERATION, ErrorKind::kRebalance},
      {RD_KAFKA_RESP_ERR_UNKNOWN_MEMBER_ID, ErrorKind::kRebalance},
      {RD_KAFKA_RESP_ERR_FENCED_INSTANCE_ID, ErrorKind::kRebalance},
      {RD_KAFKA_RESP_ERR__ASSIGNMENT_LOST, ErrorKind::kRebalance},
      {RD_KAFKA_RESP_ERR__STATE, ErrorKind::kRebalance},
      // Refused access is the operator's to mend while the service runs:
      // credentials rotated on the brokers, an ACL changed.
      {RD_KAFKA_RESP_ERR_SASL_AUTHENTICATION_FAILED, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR__AUTHENTICATION, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR__SSL, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR_GROUP_AUTHORIZATION_FAILED, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED, ErrorKind::kTransient},
      // Brokers upgraded one by one answer old and new versions for a while.
      {RD_KAFKA_RESP_ERR_UNSUPPORTED_VERSION, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR__UNSUPPORTED_FEATURE, ErrorKind::kTransient},
      // Brokers, leaders and coordinators away or moved.
      {RD_KAFKA_RESP_ERR__TRANSPORT, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR__TIMED_OUT, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR__MAX_POLL_EXCEEDED, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR_NOT_COORDINATOR, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR_COORDINATOR_NOT_AVAILABLE, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR_NOT_LEADER_FOR_PARTITION, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART, ErrorKind::kTransient},
      // Whatever else the client reports, it tries again by itself.
      {RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR__BAD_MSG, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR_INCONSISTENT_GROUP_PROTOCOL, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR_UNKNOWN, ErrorKind::kTransient},
  };
  // The symbolic name tells which row failed, and EXPECT rather than ASSERT lets the remaining
  // rows run, so one changed rule shows its whole effect on the table.
  for (const Case& c : cases) EXPECT_EQ(KindOf(c.err), c.kind) << rd_kafka_err2name(c.err);
}

// PlainCause needs all four inputs, since none settles the cause alone. The rows with
// RD_KAFKA_RESP_ERR__TRANSPORT show it: the same code stands for a missing client certificate, a
// refused one, a refused connection and a plain connection to a TLS port, and the last two must
// give no plain words.
TEST(PlainCauseTest, TellsFailuresOfTlsAndOfTheLoginInPlainWords) {
  // The fields are, in order, the SASL mechanism, the user and whether a client certificate is
  // set. The first two go into the message for a failed login; the OAUTHBEARER row leaves the user
  // empty, and the words "for user" must then go too.
  const LoginFacts scram{"SCRAM-SHA-512", "orvenna", false};
  const LoginFacts plain{"PLAIN", "orvenna", false};
  // With TLS alone there is no mechanism and no user, so both are empty here and in the next
  // login; the two differ only in the certificate flag.
  const LoginFacts certificate{"", "", true};
  const LoginFacts no_certificate{"", "", false};
  struct Case {
    const char* what;
    rd_kafka_resp_err_t err;
    const char* reason;
    // An X509_V_ERR code from OpenSSL's certificate check, 0 when none was seen. With 0 a failed
    // verification is still told, but without the detail after the colon. The row for all brokers
    // down passes a host name mismatch and expects no cause: a verify error must not colour an
    // error that is not about TLS.
    int verify_error;
    LoginFacts login;
    // Empty means that PlainCause has nothing to add to the client's own text.
    const char* cause;
  } cases[] = {
      {"a wrong SCRAM password", RD_KAFKA_RESP_ERR__AUTHENTICATION,
       "sasl_ssl://127.0.0.1:29094/bootstrap: SASL authentication error: Authentication failed during "
       "authentication due to invalid credentials with SASL mechanism SCRAM-SHA-512 (after 309ms in state AUTH_REQ)",
       0, scram, "authentication failed for user orvenna with SCRAM-SHA-512"},
      {"a wrong PLAIN password", RD_KAFKA_RESP_ERR__AUTHENTICATION,
       "sasl_ssl://127.0.0.1:29094/bootstrap: SASL authentication error: Authentication failed: Invalid username "
       "or password (after 302ms in state AUTH_REQ)",
       0, plain, "authentication failed for user orvenna with PLAIN"},
      {"a login without a user (OAUTHBEARER)", RD_KAFKA_RESP_ERR__AUTHENTICATION, "SASL authentication error", 0,
       {"OAUTHBEARER", "", false}, "authentication failed with OAUTHBEARER"},
      {"an unrelated authority", RD_KAFKA_RESP_ERR__SSL,
       "sasl_ssl://127.0.0.1:29094/bootstrap: SSL handshake failed: error:0A000086:SSL routines::certificate "
       "verify failed: broker certificate could not be verified, verify that ssl.ca.location is correctly "
       "configured or root CA certificates are installed (install ca-certificates package) (after 6ms in state "
       "SSL_HANDSHAKE)",
       X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, plain,
       "the broker's certificate could not be verified: self-signed certificate in certificate chain"},
      // librdkafka's text is the same as above: the check's error tells.
      {"a host name the certificate does not hold", RD_KAFKA_RESP_ERR__SSL,
       "sasl_ssl://127.1:29094/bootstrap: SSL handshake failed: error:0A000086:SSL routines::certificate verify "
       "failed: broker certificate could not be verified, verify that ssl.ca.location is correctly configured or "
       "root CA certificates are installed (install ca-certificates package) (after 6ms in state SSL_HANDSHAKE)",
       X509_V_ERR_HOSTNAME_MISMATCH, plain, "the host name 127.1 does not match the broker's certificate"},
      {"an IPv6 address the certificate does not hold", RD_KAFKA_RESP_ERR__SSL,
       "ssl://[::1]:9093/1: SSL handshake failed: error:0A000086:SSL routines::certificate verify failed",
       X509_V_ERR_IP_ADDRESS_MISMATCH, certificate, "the host name ::1 does not match the broker's certificate"},
      {"a failed check whose error was not seen", RD_KAFKA_RESP_ERR__SSL,
       "ssl://b:9093/1: SSL handshake failed: error:0A000086:SSL routines::certificate verify failed", 0,
       certificate, "the broker's certificate could not be verified"},
      {"no client certificate for a broker that requires one", RD_KAFKA_RESP_ERR__TRANSPORT,
       "ssl://127.0.0.1:29095/bootstrap: Receive failed: error:0A000412:SSL routines::sslv3 alert bad "
       "certificate: SSL alert number 42 (after 0ms in state APIVERSION_QUERY)",
       0, no_certificate, "the broker asks for a client certificate (cert_file and key_file)"},
      {"a client certificate of another authority", RD_KAFKA_RESP_ERR__TRANSPORT,
       "ssl://127.0.0.1:29095/bootstrap: Receive failed: error:0A000416:SSL routines::sslv3 alert certificate "
       "unknown: SSL alert number 46 (after 3ms in state APIVERSION_QUERY)",
       0, certificate, "the broker refused the client certificate"},
      {"TLS toward a listener without it", RD_KAFKA_RESP_ERR__SSL,
       "ssl://127.0.0.1:29093/bootstrap: SSL handshake failed: error:0A000126:SSL routines::unexpected eof while "
       "reading (after 4ms in state SSL_HANDSHAKE)",
       0, certificate, "the TLS handshake with the broker failed"},
      // Not TLS, not the login: the client's text says it all.
      {"a broker away", RD_KAFKA_RESP_ERR__TRANSPORT,
       "sasl_ssl://127.0.0.2:29094/bootstrap: Connect to ipv4#127.0.0.2:29094 failed: Connection refused (after "
       "0ms in state CONNECT)",
       0, scram, ""},
      {"all brokers down", RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN, "1/1 brokers are down", X509_V_ERR_HOSTNAME_MISMATCH,
       scram, ""},
      {"a plain connection to a TLS listener", RD_KAFKA_RESP_ERR__TRANSPORT,
       "127.0.0.1:29095/bootstrap: Disconnected while requesting ApiVersion: might be caused by incorrect "
       "security.protocol configuration (connecting to a SSL listener?) or broker version is < 0.10 (see "
       "api.version.request) (after 1ms in state APIVERSION_QUERY)",
       0, no_certificate, ""},
      {"a refused topic", RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED, "Broker: Topic authorization failed", 0,
       scram, ""},
  };
  // Several rows share a code and nearly the same reason, so a failure is labelled with the row's
  // description instead of the code's name.
  for (const Case& c : cases) {
    EXPECT_EQ(PlainCause(c.err, c.reason, c.verify_error, c.login), c.cause) << c.what;
  }
}

// Kafka lets one live member hold a group.instance.id; a second one joining with it fences the
// first. KindOf counts that code as a rebalance, so the lasting effect on this instance is told
// only by this text, which must carry the id for the operator to find the duplicate.
TEST(PlainCauseTest, AFencedStaticMemberNamesItsInstanceId) {
  EXPECT_EQ(FencedCause("host-7-nginx"),
            "another instance joined the group with the same instance_id (group.instance.id host-7-nginx); this one "
            "reads the topic no more until it is restarted");
}

// The argument has the form of rd_kafka_version(): one byte each for major, minor and revision,
// then ff for a final release. So 0x020601ff is 2.6.1, and the releases directly on either side of
// the limit are both checked.
TEST(PlainCauseTest, ClientsOlderThan261CannotScramToKafka4) {
  EXPECT_TRUE(CannotScramToKafka4(0x020002ff));   // Debian 12's 2.0.2
  EXPECT_TRUE(CannotScramToKafka4(0x020600ff));   // 2.6.0
  EXPECT_FALSE(CannotScramToKafka4(0x020601ff));  // 2.6.1
  // A higher major with a lower minor: 3.0.0 must count as newer than 2.6.1, which would go wrong
  // if the minor were compared without regard to the major.
  EXPECT_FALSE(CannotScramToKafka4(0x030000ff));
  // The line takes the version as text, not as the number used above, and puts it in unchanged;
  // the remedies it names are logins that do without SCRAM.
  EXPECT_EQ(ScramToKafka4Line("2.0.2"),
            "librdkafka 2.0.2 cannot log in with SCRAM to Kafka 4 brokers (librdkafka 2.6.1 can): if the brokers "
            "run Kafka 4, log in with PLAIN over sasl_ssl, or with a client certificate over ssl");
}

}  // namespace
}  // namespace orvenna::kafka
