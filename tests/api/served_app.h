// The real web object and route table on a fresh database with the administrator of AddAdmin,
// served on loopback by the real listener once a test calls Listen.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/server_fixture.h"
#include "http/listener.h"

namespace dodive::apitest {

class ServedApp : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    admin_ = AddAdmin(*db_);
    ASSERT_FALSE(HasFailure());
  }
  void TearDown() override {
    if (http_) http_->Shutdown();
    ServerTest::TearDown();
  }

  // Serves the route table on a free loopback port with the other options of `lo`; uploads are
  // spooled to `spool`.
  void Listen(http::ListenerOptions lo, const std::string& spool) {
    lo.addr = "127.0.0.1:0";
    lo.tempDir = spool;
    http::Handler h = srv->BuildHandler();
    lo.beforeBody = srv->BeforeBodyHandler();
    http_ = std::make_unique<http::HttpServer>(std::move(h), lo);
    ASSERT_TRUE(http_->Listen());
    http_->Start();
    base = "http://127.0.0.1:" + std::to_string(http_->Port());
  }

  store::User admin_;
  std::unique_ptr<http::HttpServer> http_;
  std::string base;
};

}  // namespace dodive::apitest
