// The binary with [etcd] over TLS with the fixture's authority, a client
// certificate and etcd's own user (a password in a file of mode 0600):
// it starts, reads the agents and, watching, follows changes made after its
// tokens expired; a wrong password, an unrelated authority or TLS files
// that cannot serve stop the start with their reason, and no password
// appears in any output.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"

namespace orvenna::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class EtcdLoginTest : public ServiceTest {
 protected:
  EtcdServerOptions EtcdOptions() const override {
    return {.tls = true, .client_cert_auth = true, .auth = true, .token_ttl = 1s};
  }

  // [etcd] with the fixture's authority unless `ca` names another, a client
  // certificate and its key, and a login when a password file is named.
  std::string EtcdKeys(const std::string& ca, const std::string& cert, const std::string& key,
                       const std::string& password_file, bool watch = false) const {
    std::string keys = "[etcd]\nca_file = " + ca + "\ncert_file = " + cert + "\nkey_file = " + key + "\n";
    if (!password_file.empty()) {
      keys += "username = " + std::string(kEtcdReader) + "\npassword_file = " + password_file + "\n";
    }
    if (watch) keys += "watch = true\n";
    return keys;
  }

  // A file of mode 0600 holding `password`.
  std::string PasswordFile(const std::string& password) {
    std::string path = dir_ + "/etcd.password";
    std::ofstream(path) << password << "\n";
    chmod(path.c_str(), 0600);
    return path;
  }

  bool AllTokensExpired(int count) { return etcd_->ExpiredTokens(kEtcdReader) >= count; }
};

// The start-up's client and the watch's reads log in by password; the
// watch's reads log in once more when an agent comes after their token
// expired, and the change is followed without a failed read.
TEST_F(EtcdLoginTest, StartsReadsTheAgentsAndFollowsAChangeAfterItsTokensExpired) {
  for (const char* topic : {"first", "second", "third"}) ASSERT_EQ(kafka_.CreateTopic(topic, 1), "");
  ASSERT_NO_FATAL_FAILURE(OneAgent({"first"}, "a"));
  const EtcdTlsFiles& files = etcd_->TlsFiles();
  auto p = Start({"-c", WriteSettings("", EtcdKeys(files.ca, files.anonymous_cert, files.anonymous_key,
                                                   etcd_->ReaderPasswordFile(), /*watch=*/true))});
  ASSERT_TRUE(WaitForOutput(*p, "Start Customer Group[first_group] success!", 30s, /*on_stderr=*/true))
      << p->Stderr();
  ASSERT_EQ(kafka_.Produce("first", {"f0"}), "");
  ASSERT_TRUE(es_.WaitForDocuments(1, 60s)) << p->Stderr();

  // The start-up's token, which the watch used last when it began.
  ASSERT_TRUE(WaitUntil([&] { return AllTokensExpired(1); }, 10s, 50ms));
  ASSERT_NO_FATAL_FAILURE(OneAgent({"second"}, "b"));
  ASSERT_TRUE(WaitForOutput(*p, "Check Customer group of [second_group] success!", 30s, /*on_stderr=*/true))
      << p->Stderr();
  // The reads' token, given for that change.
  ASSERT_TRUE(WaitUntil([&] { return AllTokensExpired(2); }, 10s, 50ms));
  ASSERT_NO_FATAL_FAILURE(OneAgent({"third"}, "c"));
  ASSERT_TRUE(WaitForOutput(*p, "Check Customer group of [third_group] success!", 30s, /*on_stderr=*/true))
      << p->Stderr();
  ASSERT_EQ(kafka_.Produce("third", {"t0"}), "");
  ASSERT_TRUE(es_.WaitForDocuments(2, 60s)) << p->Stderr();
  StopInOrder(*p);

  std::vector<std::string> log = LogMessages(p->Stderr());
  EXPECT_EQ(CountContaining(log, "load config from:/vendrik/config/c "), 1);
  EXPECT_EQ(CountContaining(log, "etcd read failed"), 0);
  EXPECT_EQ(CountContaining(log, "etcd watch lost"), 0);
  for (const std::string& output : {p->Stderr(), p->Stdout()}) {
    EXPECT_THAT(output, Not(HasSubstr(etcd_->ReaderPassword())));
  }
}

// How each start ends: a certificate whose common name is the user reads
// without a password; the others stop with status 2 and their reason.
TEST_F(EtcdLoginTest, StartUpFailuresSayWhatFailed) {
  ASSERT_EQ(kafka_.CreateTopic("first", 1), "");
  ASSERT_NO_FATAL_FAILURE(OneAgent({"first"}, "a"));
  const EtcdTlsFiles& f = etcd_->TlsFiles();
  const std::string wrong_password = "not-the-password-0123456789";
  struct Case {
    const char* what;
    std::string etcd_keys;
    // The panic line's beginning; empty for a start that runs.
    std::string panic;
  };
  const Case cases[] = {
      {"the user's certificate, no password", EtcdKeys(f.ca, f.reader_cert, f.reader_key, ""), ""},
      {"a wrong password", EtcdKeys(f.ca, f.anonymous_cert, f.anonymous_key, PasswordFile(wrong_password)),
       "panic: get failed, err:authentication failed for user \"orvenna\": rpc error: code = InvalidArgument desc = "
       "etcdserver: authentication failed, invalid user ID or password \n"},
      {"an unrelated authority", EtcdKeys(f.other_ca, f.reader_cert, f.reader_key, ""),
       "panic: get failed, err:context deadline exceeded: the TLS handshake failed: the certificate could not be "
       "verified ("},
      {"a key that is not the certificate's", EtcdKeys(f.ca, f.reader_cert, f.stranger_key, ""),
       "panic: invalid setting [etcd] key_file = \"" + f.stranger_key + "\": it is not the key of cert_file's "
       "certificate\n"},
      {"a certificate without its key", "[etcd]\ncert_file = " + f.reader_cert + "\n",
       "panic: invalid setting [etcd] cert_file = \"" + f.reader_cert + "\": it needs key_file\n"},
      {"a key file that holds a certificate", EtcdKeys(f.ca, f.reader_cert, f.reader_cert, ""),
       "panic: invalid setting [etcd] key_file = \"" + f.reader_cert + "\": it holds no PEM private key\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = Start({"-c", WriteSettings("", c.etcd_keys)});
    ASSERT_NE(p, nullptr);
    if (c.panic.empty()) {
      ASSERT_TRUE(WaitForOutput(*p, "Start Customer Group[first_group] success!", 30s, /*on_stderr=*/true))
          << p->Stderr();
      StopInOrder(*p);
      EXPECT_EQ(CountContaining(LogMessages(p->Stderr()), "load config from:/vendrik/config/a "), 1);
      continue;
    }
    auto exit = p->WaitFor(30s);
    ASSERT_TRUE(exit.has_value()) << "still running";
    EXPECT_EQ(exit->code, 2);
    const std::string err = p->Stderr();
    const size_t panic = err.find("panic: ");
    ASSERT_NE(panic, std::string::npos) << err;
    EXPECT_THAT(err.substr(panic), StartsWith(c.panic));
    for (const std::string& output : {err, p->Stdout()}) {
      EXPECT_THAT(output, Not(HasSubstr(wrong_password)));
      EXPECT_THAT(output, Not(HasSubstr(etcd_->ReaderPassword())));
    }
    std::printf("%s: %s", c.what, err.substr(panic).c_str());
  }
}

}  // namespace
}  // namespace orvenna::test
