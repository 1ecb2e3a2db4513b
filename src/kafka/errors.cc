/*
 * Sorts librdkafka's error codes into the kinds the reader acts on, and turns TLS and login
 * failures into plain sentences. PlainCause picks the family of a failure from its code, then from
 * the client's text, and leaves the wording to LoginCause or CertificateCause. An empty cause
 * means there is nothing to add to the client's own text. No state is kept between calls.
 */
#include "kafka/errors.h"

#include <openssl/x509.h>

#include "base/strings.h"

namespace orvenna::kafka {
namespace {

bool Holds(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The broker's host in a client text that begins "sasl_ssl://host:port/1: ";
// empty when it does not.
std::string BrokerHost(std::string_view reason) {
  const size_t scheme = reason.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = reason.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  // An IPv6 address has colons of its own, so it is taken from between its brackets: "[::1]:9093"
  // gives "::1".
  if (rest.starts_with('[')) return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.rfind(':')));
}

std::string LoginCause(const LoginFacts& login) {
  if (login.mechanism.empty()) return "authentication failed";
  if (login.username.empty()) return "authentication failed with " + login.mechanism;
  return "authentication failed for user " + login.username + " with " + login.mechanism;
}

std::string CertificateCause(std::string_view reason, int verify_error) {
  // OpenSSL has one code for a name that does not match and another for an IP address; both get
  // the same sentence.
  if (verify_error == X509_V_ERR_HOSTNAME_MISMATCH || verify_error == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    const std::string host = BrokerHost(reason);
    if (host.empty()) return "the broker's host name does not match its certificate";
    return "the host name " + host + " does not match the broker's certificate";
  }
  // With no recorded check error there is no reason to append: OpenSSL's text for X509_V_OK is
  // "ok", which would contradict the sentence.
  if (verify_error == X509_V_OK) return "the broker's certificate could not be verified";
  return std::string("the broker's certificate could not be verified: ") + X509_verify_cert_error_string(verify_error);
}

}  // namespace

ErrorKind KindOf(rd_kafka_resp_err_t err) {
  switch (err) {
    case RD_KAFKA_RESP_ERR_REBALANCE_IN_PROGRESS:
    case RD_KAFKA_RESP_ERR_ILLEGAL_GENERATION:
    case RD_KAFKA_RESP_ERR_UNKNOWN_MEMBER_ID:
    case RD_KAFKA_RESP_ERR_FENCED_INSTANCE_ID:
    case RD_KAFKA_RESP_ERR__ASSIGNMENT_LOST:
    case RD_KAFKA_RESP_ERR__STATE:
      return ErrorKind::kRebalance;
    case RD_KAFKA_RESP_ERR__FATAL:
    case RD_KAFKA_RESP_ERR__INVALID_ARG:
    case RD_KAFKA_RESP_ERR_INVALID_GROUP_ID:
    case RD_KAFKA_RESP_ERR_INVALID_SESSION_TIMEOUT:
    case RD_KAFKA_RESP_ERR_OFFSET_METADATA_TOO_LARGE:
    case RD_KAFKA_RESP_ERR_INVALID_COMMIT_OFFSET_SIZE:
      return ErrorKind::kEndsReading;
    // A code not listed above lands here, so an unfamiliar error makes the reader try again rather
    // than end.
    default:
      return ErrorKind::kTransient;
  }
}

std::string CommitFailure(rd_kafka_resp_err_t err) { return std::string("commit failed: ") + rd_kafka_err2str(err); }

std::string PlainCause(rd_kafka_resp_err_t err, std::string_view reason, int verify_error, const LoginFacts& login) {
  if (err == RD_KAFKA_RESP_ERR__AUTHENTICATION || err == RD_KAFKA_RESP_ERR_SASL_AUTHENTICATION_FAILED) {
    return LoginCause(login);
  }
  // Only these two codes go on to the text search, so an unrelated error whose text happens to
  // hold one of the phrases gets no TLS cause.
  if (err != RD_KAFKA_RESP_ERR__SSL && err != RD_KAFKA_RESP_ERR__TRANSPORT) return "";
  // librdkafka 2.0.2 says "certificate verify failed" whether the authority
  // or the host name failed the check; the check's own error tells which.
  if (Holds(reason, "certificate verify failed") || Holds(reason, "Failed to verify broker certificate")) {
    return CertificateCause(reason, verify_error);
  }
  // The broker's TLS alerts about the client's certificate: none was sent
  // ("bad certificate", "certificate required"), or the broker does not
  // trust it ("certificate unknown", "unknown ca").
  if (Holds(reason, "alert bad certificate") || Holds(reason, "alert certificate required") ||
      Holds(reason, "alert certificate unknown") || Holds(reason, "alert unknown ca") ||
      Holds(reason, "alert certificate expired") || Holds(reason, "alert certificate revoked")) {
    return login.client_certificate ? "the broker refused the client certificate"
                                    : "the broker asks for a client certificate (cert_file and key_file)";
  }
  // A code of __SSL is about TLS even when no phrase matched. __TRANSPORT also covers ordinary
  // connection failures, so it falls through to no cause.
  if (err == RD_KAFKA_RESP_ERR__SSL) return "the TLS handshake with the broker failed";
  return "";
}

std::string FencedCause(std::string_view group_instance_id) {
  // A string_view need not end in a zero byte, so "%.*s" is given the length, which must be an
  // int.
  return base::Format(
      "another instance joined the group with the same instance_id (group.instance.id %.*s); this one reads the "
      "topic no more until it is restarted",
      static_cast<int>(group_instance_id.size()), group_instance_id.data());
}

// The version is packed one byte each for major, minor, revision and pre-release. 2.0.2 is
// 0x020002ff and compares below the bound; 2.6.1 is 0x020601ff and does not.
bool CannotScramToKafka4(int version) { return version < 0x02060100; }

std::string ScramToKafka4Line(std::string_view version) {
  return base::Format(
      "librdkafka %.*s cannot log in with SCRAM to Kafka 4 brokers (librdkafka 2.6.1 can): if the brokers run "
      "Kafka 4, log in with PLAIN over sasl_ssl, or with a client certificate over ssl",
      static_cast<int>(version.size()), version.data());
}

}  // namespace orvenna::kafka
