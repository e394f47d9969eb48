/*
 * Checks how errors describe themselves and how numbers become text. An Error's description is its
 * identifier, followed by its diagnostic values in parentheses when it has any, while what() and
 * message() give the human message. SystemError built from an errno keeps its domain, code and
 * path. numtext gives shortest round-trip text and printf-style formats.
 */
#include "Platform/Core/Error.hpp"
#include "Platform/Core/NumberText.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace platform;

TEST(ErrorTest, DiagnosticForms) {
  EXPECT_EQ(Error("notInitialized", "Not initialized").description(), "notInitialized");
  // Quoted values are written in double quotes with inner quotes escaped.
  EXPECT_EQ(Error("fileNotFound", "File not found", {diag::quoted("a \"b\".wav")}).description(),
            R"(fileNotFound("a \"b\".wav"))");
  EXPECT_EQ(Error("sizeMismatch", "m", {diag::value(10), diag::value(2.5), diag::value(true)}).description(),
            "sizeMismatch(10, 2.5, true)");
  const Error e("x", "the message");
  EXPECT_STREQ(e.what(), "the message");
  EXPECT_EQ(e.message(), "the message");
}

TEST(ErrorTest, SystemErrorKeepsDomainCodeAndPath) {
  // ENOENT maps to the file domain's readNoSuchFile code.
  const auto e = SystemError::fromErrno(ENOENT, "/no/such.wav");
  EXPECT_EQ(e.domain(), domain::file);
  EXPECT_EQ(e.code(), filecode::readNoSuchFile);
  ASSERT_TRUE(e.path());
  EXPECT_NE(e.description().find("/no/such.wav"), std::string::npos);
  // describeException gives the description for an Error and plain what() text for any other
  // exception.
  EXPECT_EQ(describeException(e), e.description());
  EXPECT_EQ(describeException(std::runtime_error("plain")), "plain");
}

TEST(NumberTextTest, ShortestRoundTripForms) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},       {0.1, "0.1"},         {-2.5, "-2.5"},       {100.0, "100.0"},
      {1e-5, "1e-05"},    {0.0001, "0.0001"},   {1e16, "1e+16"},      {123456789012345.0, "123456789012345.0"},
      {0.0, "0.0"},       {-0.0, "-0.0"},       {1.5e300, "1.5e+300"}, {3.14159, "3.14159"},
  };
  // Whole values keep a trailing ".0", -0.0 keeps its sign, and exponent forms carry at least two
  // digits, as in 1e-05.
  for (const auto& c : cases) EXPECT_EQ(numtext::shortest(c.v), c.text) << c.v;
  EXPECT_EQ(numtext::shortest(std::nan("")), "nan");
  EXPECT_EQ(numtext::shortest(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(numtext::shortest(-std::numeric_limits<double>::infinity()), "-inf");
  // A float is printed by its own shortest form, so 0.1f gives "0.1" rather than the longer digits
  // of its double value.
  EXPECT_EQ(numtext::shortest(0.1f), "0.1");
  EXPECT_EQ(numtext::shortest(16777216.0f), "16777216.0");
}

TEST(NumberTextTest, PrintfForms) {
  // %.3f rounds, so 1.23456 becomes 1.235.
  EXPECT_EQ(numtext::format("%.3f", 1.23456), "1.235");
  EXPECT_EQ(numtext::format("%.3f", 0.0), "0.000");
  EXPECT_EQ(numtext::fixed(2.0, 1), "2.0");
  EXPECT_EQ(numtext::format("%d-%s", 7, "x"), "7-x");
}
