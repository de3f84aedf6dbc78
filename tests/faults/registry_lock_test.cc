// The registry store locked by another process while the proxy serves pages:
// a child holds a write transaction on the store file for a few seconds
// while "Enable Corvane" is switched off, either by another `cvie` process or
// by the proxy itself (its control panel), whose write then waits inside the
// proxy. The proxy keeps answering pages with the options it knew, none of
// them waiting for the lock, nothing deadlocks, and once the lock is gone the
// change takes effect.
//
// (A connection in exclusive locking mode, which would shut out readers too,
// cannot be had while the proxy keeps the store open: in WAL mode every open
// connection holds a shared lock on the file.)

#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "case_name.h"
#include "common/test_support.h"
#include "fault_origin.h"
#include "proxy_child.h"
#include "proxy_test_support.h"

namespace cvie::faults {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHoldMs = 4000;

enum class Changer { kOtherProcess, kProxyPanel };

struct LockCase {
  const char* name;
  Changer changer;
};

// Test names and failure messages show the case by its name.
void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

const LockCase kLockCases[] = {
    {"option set by another process", Changer::kOtherProcess},
    {"option set through the proxy panel", Changer::kProxyPanel},
};

// Switches "Enable Corvane" through the control panel of the proxy at
// `port`: finds the page's token and the menu item, posts the command.
// The HTTP status of the post, or 0 when the panel could not be read.
int ToggleEnableThroughPanel(uint16_t port) {
  StreamedResponse menu;
  if (!StreamGet(port, "/", {}, 20000, nullptr, &menu) || menu.status != 200) return 0;
  std::smatch m;
  if (!std::regex_search(menu.body_prefix, m,
                         std::regex("name=\"cvie-token\" content=\"([0-9a-f]+)\""))) {
    return 0;
  }
  std::string token = m[1];
  StreamedResponse items;
  if (!StreamGet(port, "/menu.json", {}, 20000, nullptr, &items)) return 0;
  if (!std::regex_search(items.body_prefix, m,
                         std::regex("\"id\":(\\d+),\"label\":\"Enable Corvane\""))) {
    return 0;
  }
  StreamedResponse posted;
  if (!StreamRequest(
          port, "POST", "/command",
          {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"},
          "token=" + token + "&id=" + std::string(m[1]), 60000, nullptr, &posted)) {
    return 0;
  }
  return posted.status;
}

// A child process that takes the lock, says so on a pipe, holds it for
// `hold_ms`, then commits and exits. It is forked without exec, so it starts
// with copies of every descriptor the test holds.
class LockHolder {
 public:
  bool Start(const std::string& db, const char* statements, int hold_ms) {
    int ready[2];
    if (pipe(ready) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // The child keeps only its end of the pipe. A copy of a connection the
      // test's origin has open would keep that connection from closing: the
      // proxy, reusing it for the next page, would wait until this child
      // exits.
      const unsigned keep = static_cast<unsigned>(ready[1]);
      if (keep > 3) close_range(3, keep - 1, 0);
      close_range(keep + 1, ~0U, 0);
      sqlite3* handle = nullptr;
      if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) !=
          SQLITE_OK) {
        _exit(2);
      }
      sqlite3_busy_timeout(handle, 10000);
      if (sqlite3_exec(handle, statements, nullptr, nullptr, nullptr) != SQLITE_OK)
        _exit(3);
      char c = 'L';
      if (write(ready[1], &c, 1) != 1) _exit(4);
      usleep(static_cast<useconds_t>(hold_ms) * 1000);
      sqlite3_exec(handle, "COMMIT;", nullptr, nullptr, nullptr);
      sqlite3_close(handle);
      _exit(0);
    }
    close(ready[1]);
    char c = 0;
    bool ok = read(ready[0], &c, 1) == 1 && c == 'L';
    close(ready[0]);
    return ok;
  }
  // The holder's exit status (-1 when it did not end within 30 s).
  int Wait() {
    for (int i = 0; i < 300 && pid_ > 0; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }
  ~LockHolder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// What a connection without patience gets: SQLITE_BUSY while the lock holds.
int Probe(const std::string& db, const char* sql) {
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return -1;
  }
  int rc = sqlite3_exec(handle, sql, nullptr, nullptr, nullptr);
  sqlite3_exec(handle, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(handle);
  return rc;
}

const char kAdPage[] =
    "<html><body><p>Story text</p><img src=\"/ads/top.gif\"><p>More</p></body></html>";

class RegistryLock : public ::testing::TestWithParam<LockCase> {};

TEST_P(RegistryLock, ProxyKeepsServingAndOptionChangesWorkAfterRelease) {
  const LockCase& c = GetParam();
  cvie::testing::ScopedCvieRoot root;
  std::string update = "http://127.0.0.1:" + std::to_string(proxy::testing::UnusedPort());
  setenv("CVIE_UPDATE_SERVER", update.c_str(), 1);
  FaultOrigin origin;
  origin.Set("/story.html", WholeHtmlPage(kAdPage));
  const std::string url =
      "http://127.0.0.1:" + std::to_string(origin.port()) + "/story.html";

  ProxyChild proxy;
  std::string error;
  ASSERT_TRUE(proxy.Start({}, (root.path() / "proxy.err").string(), &error)) << error;
  StreamedResponse first;
  ASSERT_TRUE(StreamGet(proxy.port(), url, {}, 20000, nullptr, &first));
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(first.body_prefix.find("/ads/top.gif"), std::string::npos)
      << "the page is not filtered before the lock: " << first.body_prefix;

  const std::string db = (root.path() / "config" / "registry.db").string();
  LockHolder holder;
  auto locked_at = Clock::now();
  ASSERT_TRUE(holder.Start(db, "BEGIN EXCLUSIVE;", kHoldMs)) << c.name;
  // The fault is really there: nobody else can write while it lasts.
  EXPECT_EQ(Probe(db, "BEGIN IMMEDIATE;"), SQLITE_BUSY) << c.name;

  // The option changes meanwhile: the write has to wait for the lock.
  std::atomic<int> set_status{-2};
  std::atomic<double> set_seconds{0};
  std::thread setter([&] {
    auto start = Clock::now();
    if (c.changer == Changer::kOtherProcess) {
      std::string out;
      set_status = cvie::testing::RunCommand(
          cvie::testing::CvieExecutable().string() + " options set 'Enable Corvane' 0",
          &out, true);
    } else {
      set_status = ToggleEnableThroughPanel(proxy.port()) == 200 ? 0 : 1;
    }
    set_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  });

  // Pages keep coming while the lock holds, filtered with the options known.
  double slowest = 0;
  int pages = 0;
  while (Clock::now() - locked_at < std::chrono::milliseconds(kHoldMs)) {
    StreamedResponse r;
    ASSERT_TRUE(StreamGet(proxy.port(), url, {}, kHoldMs + 30000, nullptr, &r))
        << c.name << ": no answer during the lock";
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_TRUE(r.complete) << c.name;
    EXPECT_NE(r.body_prefix.find("Story text"), std::string::npos) << c.name;
    slowest = std::max(slowest, r.seconds);
    ++pages;
  }
  EXPECT_EQ(holder.Wait(), 0) << c.name << ": the lock holder failed";
  setter.join();
  EXPECT_EQ(set_status.load(), 0) << c.name << ": the option change failed";
  EXPECT_GT(set_seconds.load(), 1.0)
      << c.name << ": the change did not wait for the lock, so the lock was not tested";
  // No page queues behind the waiting write: each takes well under the hold.
  EXPECT_LT(slowest, kHoldMs / 2000.0) << c.name;
  printf(
      "[ figures ] %s held %d ms: %d pages, slowest %.2f s; option change took %.2f "
      "s\n",
      c.name, kHoldMs, pages, slowest, set_seconds.load());

  // The change reaches the proxy (its options follow the store within about
  // ten seconds): with filtering off the page arrives as the origin sent it.
  bool unfiltered = false;
  auto deadline = Clock::now() + std::chrono::seconds(25);
  while (!unfiltered && Clock::now() < deadline) {
    StreamedResponse r;
    ASSERT_TRUE(StreamGet(proxy.port(), url, {}, 20000, nullptr, &r));
    ASSERT_EQ(r.status, 200);
    unfiltered = r.body_prefix == kAdPage;
    if (!unfiltered) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(unfiltered) << c.name << ": the option change never reached the proxy";
  EXPECT_EQ(proxy.Stop(SIGTERM), 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Locks, RegistryLock, ::testing::ValuesIn(kLockCases),
                         CaseTestName<LockCase>);

}  // namespace
}  // namespace cvie::faults
