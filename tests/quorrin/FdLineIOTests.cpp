// Line input and output on real pipes.

#include "quorrin/FdLineIO.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Owns both ends of a pipe opened with O_CLOEXEC. If pipe2 fails, both descriptors stay −1, and
// closing skips them. Each close resets its descriptor to −1, so an end closed early is not closed
// again by the destructor.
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
/// larger than the pipe's buffer works); an over-long line is marked with
/// a leading "!" before its kept head.
std::vector<std::string> linesOf(const std::string& bytes,
                                 size_t maxLine = quorrin::FdLineSource::defaultMaxLineBytes) {
  Pipe pipe;
  // The writer runs on its own thread so that input larger than the pipe buffer cannot block it
  // while nobody reads. Closing the write end is what gives the reader its end of input.
  std::thread writer([&] {
    quorrin::writeAll(pipe.write, bytes);
    pipe.closeWrite();
  });
  quorrin::FdLineSource source(pipe.read, maxLine);
  std::vector<std::string> lines;
  while (auto line = source.readLine()) lines.push_back((source.lastLineTooLong() ? "!" : "") + *line);
  writer.join();
  // After the end of input, every further read must keep returning empty.
  EXPECT_EQ(source.readLine(), std::nullopt) << "the end stays the end";
  return lines;
}

using Lines = std::vector<std::string>;

TEST(FdLineSource, SplitsAtLineFeedsAndDropsACarriageReturnOnlyBeforeOne) {
  EXPECT_EQ(linesOf(""), Lines{});
  EXPECT_EQ(linesOf("\n"), Lines{""});
  EXPECT_EQ(linesOf("a\nb\n"), (Lines{"a", "b"}));
  EXPECT_EQ(linesOf("a\r\nb\r\n"), (Lines{"a", "b"}));
  // Only the single carriage return directly before the line feed is removed.
  EXPECT_EQ(linesOf("a\r\r\n"), (Lines{"a\r"}));
  EXPECT_EQ(linesOf("a\rb\n"), (Lines{"a\rb"}));
  EXPECT_EQ(linesOf("\n\n\n"), (Lines{"", "", ""}));
}

TEST(FdLineSource, ALastLineWithoutLineFeedStillCountsAsItStands) {
  EXPECT_EQ(linesOf("a\nlast"), (Lines{"a", "last"}));
  // A final line without a line feed keeps its carriage return, since no line feed follows it.
  EXPECT_EQ(linesOf("last\r"), (Lines{"last\r"}));
}

// Bytes such as NUL and 0xFF pass through unchanged, and a line of exactly the limit is not marked
// as too long.
TEST(FdLineSource, KeepsEveryByteOfLinesUpToTheLimit) {
  const std::string binary("a\0b\xff\t\x01", 6);
  const std::string atLimit(quorrin::FdLineSource::defaultMaxLineBytes, 'x');
  EXPECT_EQ(linesOf(binary + "\n" + atLimit + "\nend"), (Lines{binary, atLimit, "end"}));
  EXPECT_EQ(linesOf(atLimit), (Lines{atLimit}));
}

TEST(FdLineSource, CutsAnOverLongLineToItsHeadAndGoesOnAfterIt) {
  // Limit 8: lines of 9 bytes and more are over-long, wherever their end
  // falls relative to the 64 KB reads.
  EXPECT_EQ(linesOf("12345678\n123456789\nok\n", 8), (Lines{"12345678", "!12345678", "ok"}));
  EXPECT_EQ(linesOf("1234567\r\n", 8), (Lines{"1234567"}));
  EXPECT_EQ(linesOf("123456789", 8), (Lines{"!12345678"}));
  // After a 200000-byte line, which spans several reads, reading resumes at the next line,
  // including the empty one.
  EXPECT_EQ(linesOf("a\n" + std::string(200000, 'y') + "\n\nb", 8), (Lines{"a", "!yyyyyyyy", "", "b"}));
  // Each 3 MB line is cut to the default limit and marked. The two lines come out identical, and
  // the line after them is whole.
  const std::string huge = "id\t/" + std::string(3 * 1024 * 1024 + 17, 'p');
  const auto lines = linesOf(huge + "\n" + huge + "\nlast");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "!" + huge.substr(0, quorrin::FdLineSource::defaultMaxLineBytes));
  EXPECT_EQ(lines[1], lines[0]);
  EXPECT_EQ(lines[2], "last");
}

// A fixed seed keeps the input the same on every run. Lengths from 0 to 39 fall on both sides of
// the limit of 20.
TEST(FdLineSource, RandomLinesAroundTheLimitSplitExactly) {
  std::mt19937 random(71);
  std::string bytes;
  Lines expected;
  for (int i = 0; i < 300; ++i) {
    const size_t length = random() % 40;
    std::string line;
    for (size_t k = 0; k < length; ++k) line.push_back(static_cast<char>('a' + random() % 26));
    bytes += line + "\n";
    expected.push_back(length > 20 ? "!" + line.substr(0, 20) : line);
  }
  EXPECT_EQ(linesOf(bytes, 20), expected);
}

// A single read returns both lines, each ending in the line feed that writeLine adds.
TEST(FdLineSink, WritesTheLineAndALineFeedAtOnce) {
  Pipe pipe;
  quorrin::FdLineSink sink(pipe.write);
  ASSERT_TRUE(sink.writeLine("READY"));
  ASSERT_TRUE(sink.writeLine(R"({"runid":"r"})"));
  char buffer[64] = {};
  const ssize_t n = ::read(pipe.read, buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "READY\n{\"runid\":\"r\"}\n");
}

// With SIGPIPE ignored, writing to a pipe whose reader is closed fails with an error instead of a
// signal, and writeLine reports false. The previous handler is restored afterwards.
TEST(FdLineSink, ReportsAReaderThatHasGoneInsteadOfRaising) {
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  pipe.closeRead();
  quorrin::FdLineSink sink(pipe.write);
  EXPECT_FALSE(sink.writeLine("READY"));
  std::signal(SIGPIPE, previous);
}

}  // namespace
