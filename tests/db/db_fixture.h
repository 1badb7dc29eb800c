#pragma once

#include <gtest/gtest.h>

#include <string>

#include "db/sqlite.h"
#include "startup.h"
#include "support/temp_dir.h"

namespace parlowen::test {

// A prepared database (opened, migrated and seeded) in a fresh data directory.
class PreparedDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = startup::prepare_database(dir.path() / "data");
    ASSERT_TRUE(c) << c.error();
    conn = std::move(*c);
  }

  // Runs a statement that must succeed.
  template <class... Args>
  void exec(const std::string& sql, const Args&... args) {
    auto r = conn.execute(sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }

  // The single integer an aggregate query answers.
  std::int64_t scalar(const std::string& sql) {
    auto st = conn.query(sql);
    EXPECT_TRUE(st) << sql;
    auto v = st->one([](db::Row& r) { return r.int64(0); });
    EXPECT_TRUE(v) << sql << ": " << v.error();
    return v ? *v : -1;
  }

  std::int64_t new_session(const std::string& title = "Recording test") {
    auto r = conn.execute("INSERT INTO sessions (title) VALUES (?1)", title);
    EXPECT_TRUE(r);
    return conn.last_insert_rowid();
  }

  TempDir dir;
  db::Connection conn;
};

}  // namespace parlowen::test
