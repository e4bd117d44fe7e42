// A suite's fake API server over HTTPS, and per test a client of it whose transport trusts the
// test CA. The base URL points at the server during each test and is restored after.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "api/client.h"
#include "common/peers.h"
#include "core/log/log_test_util.h"
#include "net/tls.h"
#include "net/transport.h"

namespace qz::apitest {

inline std::shared_ptr<xnet::Transport> TestTransport(xnet::Timeouts t = {}) {
  xnet::TransportOptions o;
  o.timeouts = t;
  auto roots = xnet::LoadCertFile(testpeers::TestCerts() + "/ca.pem");
  if (!roots) throw std::runtime_error(roots.error().Text());
  o.tls.roots = roots.value();
  return std::make_shared<xnet::Transport>(o);
}

class FakeApiTest : public testing::LogFixture {
 protected:
  explicit FakeApiTest(std::string token) : token_(std::move(token)) {}
  static void SetUpTestSuite() { api_ = new testpeers::FakeApi(true); }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
  }
  void SetUp() override {
    LogFixture::SetUp();
    api_->Reset();
    apiclient::SetBaseURL(api_->Origin() + "/api");
    client_ = apiclient::NewClient(token_);
    transport_ = TestTransport();
    client_->SetTransport(transport_);
  }
  void TearDown() override {
    apiclient::SetBaseURL(apiclient::kDefaultBaseURL);
    LogFixture::TearDown();
  }

  inline static testpeers::FakeApi* api_ = nullptr;
  std::string token_;
  std::shared_ptr<apiclient::Client> client_;
  std::shared_ptr<xnet::Transport> transport_;
};

}  // namespace qz::apitest
