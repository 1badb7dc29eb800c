#pragma once

// Another program's write lock on the database: a second real connection to the same file
// holding BEGIN IMMEDIATE and a write from the constructor on, until release() or the time
// given to release_after().

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "db/connection.h"

namespace parlowen::test {

class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& data_dir) {
    auto conn = db::connection::open(data_dir);
    if (!conn) {
      ADD_FAILURE() << conn.error();
      return;
    }
    conn_ = std::move(*conn);
    auto begun = conn_.execute_batch("BEGIN IMMEDIATE");
    EXPECT_TRUE(begun) << begun.error();
    auto wrote = conn_.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('held', 'by the test')");
    EXPECT_TRUE(wrote) << wrote.error();
    held_ = begun && wrote;
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  ~WriteLock() { release(); }

  bool held() const { return held_; }

  void release_after(std::chrono::milliseconds hold) {
    timer_ = std::thread([this, hold] {
      std::unique_lock<std::mutex> lk(mutex_);
      released_.wait_for(lk, hold, [this] { return done_; });
      roll_back(lk);
    });
  }

  void release() {
    {
      std::unique_lock<std::mutex> lk(mutex_);
      roll_back(lk);
    }
    released_.notify_all();
    if (timer_.joinable()) timer_.join();
  }

  // Whether the lock has been let go (by release() or the timer).
  bool released() {
    std::lock_guard<std::mutex> lk(mutex_);
    return done_;
  }

 private:
  void roll_back(std::unique_lock<std::mutex>&) {
    if (done_) return;
    done_ = true;
    if (conn_.is_open()) (void)conn_.execute_batch("ROLLBACK");
  }

  db::Connection conn_;
  bool held_ = false;
  std::mutex mutex_;
  std::condition_variable released_;
  bool done_ = false;
  std::thread timer_;
};

}  // namespace parlowen::test
