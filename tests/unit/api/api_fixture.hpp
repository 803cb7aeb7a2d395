#pragma once
// A Server over a fresh SQLite database and an engine that was never started, for calling
// handlers directly. Writes start real reloads; the fixture waits for them and stops the engine.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>

#include "internal/api/api.hpp"
#include "internal/engine/engine.hpp"
#include "internal/orm/db.hpp"
#include "tests/support/quorvane_process.hpp"
#include "tests/unit/api/requests.hpp"

namespace quorvane::api::testing {

using Method = Task (Server::*)(Response&, const Request&);

class APITest : public ::testing::Test {
  protected:
    APITest() {
        auto opened = orm::DB::Open(orm::Dialect::SQLite, dir.path() + "/quorvane.db");
        if (!opened) throw std::runtime_error(opened.error().message);
        db = *opened;
        if (Status st = db->Migrate(); !st) throw std::runtime_error(st.error().message);
        engine = engine::NewEngine(db);
        server = std::make_shared<Server>(db, engine);
    }
    ~APITest() override {
        server->waitForReloads();
        engine->Stop();
    }

    Response call(Method m, std::string method, std::string target, std::string body = {}) {
        Response w;
        const Request r = MakeRequest(std::move(method), std::move(target), {}, std::move(body));
        RunToEnd(((*server).*m)(w, r));
        return w;
    }

    static boost::json::value parse(const Response& w) { return boost::json::parse(w.body); }

    quorvane::testing::TempDir dir;
    std::shared_ptr<orm::DB> db;
    std::shared_ptr<engine::Engine> engine;
    std::shared_ptr<Server> server;
};

}  // namespace quorvane::api::testing
