#include "core/platform/fd_write.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

namespace quorin::platform {
namespace {

// More than a pipe holds, so the writer blocks and the write is taken in parts.
TEST(WriteAll, DeliversEveryByteThroughAPipeThatFillsUp) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string payload(1 << 20, 'q');
  std::string received;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_EQ(write_all(fds[1], payload), 0);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received, payload);
}

TEST(WriteAll, AnswersTheErrnoOfAFailedWrite) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // The peer is gone: the write fails with EPIPE instead of ending the test process.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  EXPECT_EQ(write_all(fds[1], "line\n"), EPIPE);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(fds[1]);

  EXPECT_EQ(write_all(-1, "x"), EBADF);
  EXPECT_EQ(write_all(-1, ""), 0);  // nothing to write touches no descriptor
}

}  // namespace
}  // namespace quorin::platform
