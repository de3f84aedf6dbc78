#include "platform/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// The remembered id follows the process into a forked child, where a copy of
// the parent's id would make a parent's threads look like the child's own.
TEST(ProcessTest, CurrentProcessIdIsTheChildsOwnAfterFork) {
  ASSERT_EQ(static_cast<pid_t>(cvie::platform::GetCurrentProcessId()), getpid());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool own =
        static_cast<pid_t>(cvie::platform::GetCurrentProcessId()) == getpid();
    _exit(own ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(static_cast<pid_t>(cvie::platform::GetCurrentProcessId()), getpid());
}

}  // namespace
