// The log under Windows, where a generation switch closes the file handle
// the lines were written through and opens a new one.

#include <stdio.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/logger.h"
#include "platform/data_folders.h"
#include "platform/files.h"

namespace {

using cvie::LOG_NOTICE;
using cvie::Logger;

// Tracing lines (LogA) written while the log's generations switch: each lands
// whole in one of the two files, none lost. A tracing line written through
// the handle a switch has just closed would be lost, or sent wherever the
// handle's value is reused.
TEST(WinLogger, TracingLinesSurviveGenerationSwitchesWhileOthersWrite) {
  cvie::platform::CreateDataFolders();
  // Each thread writes a long line and a tracing line in turn: ~2.5 MB from
  // each of two threads, so the generations switch while both write.
  constexpr int kLines = 7000;
  const std::string payload(320, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < kLines; ++i) {
        Logger::Instance().Log(LOG_NOTICE, L"bulk %d %s", i, payload.c_str());
        Logger::Instance().LogA(LOG_NOTICE, "tracing %d %d", t, i);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // Lines written before the last switch but one are gone with the oldest
  // generation; the ones kept are whole and each is there once.
  std::string previous, current;
  ASSERT_TRUE(
      cvie::platform::ReadWholeFile(cvie::platform::PreviousLogFilePath(), &previous));
  ASSERT_TRUE(cvie::platform::ReadWholeFile(cvie::platform::LogFilePath(), &current));
  ASSERT_GT(previous.size(), 2000000u) << "no switch while the threads wrote";
  std::set<std::string> seen;
  std::vector<int> last_of_thread = {-1, -1};
  size_t start = 0;
  const std::string text = previous + current;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "a cut line at the end";
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.rfind("tracing ", 0) != 0) continue;
    int thread = -1, number = -1;
    ASSERT_EQ(sscanf(line.c_str(), "tracing %d %d", &thread, &number), 2) << line;
    ASSERT_TRUE(thread == 0 || thread == 1) << line;
    EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
    // Within the kept files a thread's lines follow each other without a gap.
    if (last_of_thread[thread] >= 0) {
      EXPECT_EQ(number, last_of_thread[thread] + 1) << "missing before: " << line;
    }
    last_of_thread[thread] = number;
  }
  EXPECT_EQ(last_of_thread[0], kLines - 1);
  EXPECT_EQ(last_of_thread[1], kLines - 1);
}

}  // namespace
