// The real web object and route table on a fresh database with the administrator of AddAdmin,
// served on loopback by the real listener once a test calls Listen.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/server.h"
#include "api/server_fixture.h"
#include "api/templates.h"
#include "http/listener.h"
#include "store/db.h"
#include "testutil/testutil.h"

namespace dodive::apitest {

class ServedApp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::DB::Open(tmp / "dodive.db");
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    admin_ = AddAdmin(*db_);
    ASSERT_FALSE(HasFailure());
    auto st = api::parseTemplates();
    ASSERT_TRUE(st) << st.error().message;
    api::Server::Options o;
    o.db = db_.get();
    srv_ = api::Server::New(std::move(o));
  }
  void TearDown() override {
    if (http_) http_->Shutdown();
    if (srv_) srv_->Stop();
  }

  // Serves the route table on a free loopback port with the other options of `lo`; uploads are
  // spooled to `spool`.
  void Listen(http::ListenerOptions lo, const std::string& spool) {
    lo.addr = "127.0.0.1:0";
    lo.tempDir = spool;
    http_ = std::make_unique<http::HttpServer>(srv_->BuildHandler(), lo);
    ASSERT_TRUE(http_->Listen());
    http_->Start();
    base = "http://127.0.0.1:" + std::to_string(http_->Port());
  }

  testutil::TempDir tmp;
  std::unique_ptr<store::DB> db_;
  store::User admin_;
  std::unique_ptr<api::Server> srv_;
  std::unique_ptr<http::HttpServer> http_;
  std::string base;
};

}  // namespace dodive::apitest
