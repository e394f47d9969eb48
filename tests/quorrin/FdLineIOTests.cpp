// Line input and output on real pipes.

#include "quorrin/FdLineIO.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

/// Every line `bytes` reads as, written from another thread (so that input
/// larger than the pipe's buffer works).
std::vector<std::string> linesOf(const std::string& bytes) {
  Pipe pipe;
  std::thread writer([&] {
    quorrin::writeAll(pipe.write, bytes);
    pipe.closeWrite();
  });
  quorrin::FdLineSource source(pipe.read);
  std::vector<std::string> lines;
  while (auto line = source.readLine()) lines.push_back(*line);
  writer.join();
  EXPECT_EQ(source.readLine(), std::nullopt) << "the end stays the end";
  return lines;
}

using Lines = std::vector<std::string>;

TEST(FdLineSource, SplitsAtLineFeedsAndDropsACarriageReturnOnlyBeforeOne) {
  EXPECT_EQ(linesOf(""), Lines{});
  EXPECT_EQ(linesOf("\n"), Lines{""});
  EXPECT_EQ(linesOf("a\nb\n"), (Lines{"a", "b"}));
  EXPECT_EQ(linesOf("a\r\nb\r\n"), (Lines{"a", "b"}));
  EXPECT_EQ(linesOf("a\r\r\n"), (Lines{"a\r"}));
  EXPECT_EQ(linesOf("a\rb\n"), (Lines{"a\rb"}));
  EXPECT_EQ(linesOf("\n\n\n"), (Lines{"", "", ""}));
}

TEST(FdLineSource, ALastLineWithoutLineFeedStillCountsAsItStands) {
  EXPECT_EQ(linesOf("a\nlast"), (Lines{"a", "last"}));
  EXPECT_EQ(linesOf("last\r"), (Lines{"last\r"}));
}

TEST(FdLineSource, KeepsEveryByteAndLinesOfAnyLength) {
  const std::string binary("a\0b\xff\t\x01", 6);
  const std::string huge(3 * 1024 * 1024 + 17, 'x');
  EXPECT_EQ(linesOf(binary + "\n" + huge + "\nend"), (Lines{binary, huge, "end"}));
}

TEST(FdLineSink, WritesTheLineAndALineFeedAtOnce) {
  Pipe pipe;
  quorrin::FdLineSink sink(pipe.write);
  ASSERT_TRUE(sink.writeLine("READY"));
  ASSERT_TRUE(sink.writeLine(R"({"runid":"r"})"));
  char buffer[64] = {};
  const ssize_t n = ::read(pipe.read, buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "READY\n{\"runid\":\"r\"}\n");
}

TEST(FdLineSink, ReportsAReaderThatHasGoneInsteadOfRaising) {
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  pipe.closeRead();
  quorrin::FdLineSink sink(pipe.write);
  EXPECT_FALSE(sink.writeLine("READY"));
  std::signal(SIGPIPE, previous);
}

}  // namespace
