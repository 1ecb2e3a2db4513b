// EtcdSuite: a test suite that shares one real etcd server (started once for
// the suite, stopped by PID after it). Each test starts with no keys under
// /vendrik/ and collects the service log's messages in `log_`.
#ifndef ORVENNA_TESTS_SUPPORT_ETCD_SUITE_H_
#define ORVENNA_TESTS_SUPPORT_ETCD_SUITE_H_

#include <string>

#include <gtest/gtest.h>

#include "support/etcd_server.h"
#include "support/log_capture.h"

namespace orvenna::test {

class EtcdSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    server_ = EtcdServer::Start({}, &error).release();
    ASSERT_NE(server_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->ClearPrefix("/vendrik/"));
    log_.Clear();
  }

  inline static EtcdServer* server_ = nullptr;
  LogCapture log_;
};

}  // namespace orvenna::test

#endif  // ORVENNA_TESTS_SUPPORT_ETCD_SUITE_H_
