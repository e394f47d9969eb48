/*
 * Checks the .npy reader and writer. Arrays of each written type, at rank zero, one and three, are
 * written and read back unchanged. Hand-built version-1 files check that int64 and boolean data
 * are read as int32. Values too large for int32, short data, shapes too large to count, an
 * unsupported type, bytes that are not numpy and a missing file must each throw NpyError.
 */
#include "Platform/Core/Environment.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "tools/RunModel/Npy.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace ml = platform::ml;
namespace fs = std::filesystem;

namespace {

// Every file sits in a shared npy folder of the temporary directory, made on demand. Writing the
// same name again replaces the file, and the round-trip loop relies on this by reusing a.npy.
fs::path scratch(const std::string& name) {
  const auto d = platform::paths::temporaryDirectory() / "npy";
  fs::create_directories(d);
  return d / name;
}

// A version-1 .npy file with the given descr, shape text and raw data.
void writeRaw(const fs::path& file, const std::string& descr, const std::string& shape, const std::string& data) {
  // The header is a Python dict literal ended by a newline. No padding is added, so the data
  // starts right after the header, aligned or not.
  std::string header = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape + ", }\n";
  std::string out = std::string("\x93NUMPY\x01\x00", 8);
  // Version 1 stores the header length as a little-endian 16-bit value. Only the low byte is set
  // here, so a header must stay under 256 bytes.
  out += static_cast<char>(header.size());
  out += '\0';
  std::ofstream(file, std::ios::binary) << out << header << data;
}

}  // namespace

TEST(NpyTest, ArraysOfEveryWrittenTypeRoundTrip) {
  // Each type is tried with an empty shape (a scalar of one element), a vector and a rank-3 shape.
  for (auto type : {ml::ArrayDataType::float32, ml::ArrayDataType::float16, ml::ArrayDataType::float64, ml::ArrayDataType::int32}) {
    for (const ml::Shape& shape : {ml::Shape{}, ml::Shape{3}, ml::Shape{2, 3, 1}}) {
      ml::MultiArray a(shape, type);
      // Values step by 1.5 from -2. They are compared with a.value rather than with the double, so
      // the check holds whatever a type does when it stores them.
      for (int64_t i = 0; i < a.count(); ++i) a.setValue(i, static_cast<double>(i) * 1.5 - 2);
      const auto file = scratch("a.npy");
      tools::npy::write(file, a);
      const auto b = tools::npy::read(file);
      EXPECT_EQ(b.dataType(), type);
      EXPECT_EQ(b.shape(), shape);
      for (int64_t i = 0; i < a.count(); ++i) EXPECT_EQ(b.value(i), a.value(i));
    }
  }
}

TEST(NpyTest, OtherIntegerTypesBecomeInt32AndBadFilesAreRefused) {
  const int64_t v[3] = {-5, 7, 2000000000};
  // Three little-endian int64 values, 24 bytes in all. 2000000000 still fits in int32, so
  // narrowing loses nothing.
  writeRaw(scratch("i8.npy"), "<i8", "(3,)", std::string(reinterpret_cast<const char*>(v), 24));
  const auto a = tools::npy::read(scratch("i8.npy"));
  EXPECT_EQ(a.dataType(), ml::ArrayDataType::int32);
  EXPECT_EQ(a.toInt32s(), (std::vector<int32_t>{-5, 7, 2000000000}));
  // A (2, 1) boolean array reads as the int32 values 1 and 0.
  writeRaw(scratch("b1.npy"), "|b1", "(2, 1)", std::string("\x01\x00", 2));
  EXPECT_EQ(tools::npy::read(scratch("b1.npy")).toInt32s(), (std::vector<int32_t>{1, 0}));
  // 2^40 does not fit in int32, so big.npy must be refused rather than narrowed.
  const int64_t big = int64_t{1} << 40;
  writeRaw(scratch("big.npy"), "<i8", "(1,)", std::string(reinterpret_cast<const char*>(&big), 8));
  // Four float32 values need 16 bytes, but only 8 follow the header.
  writeRaw(scratch("short.npy"), "<f4", "(4,)", std::string(8, '\0'));
  // The product of the dimensions, 6.4e28, is larger than any 64-bit count.
  writeRaw(scratch("huge.npy"), "<f4", "(4000000000, 4000000000, 4000000000)", std::string(8, '\0'));
  // <c8 is numpy's complex64, a type the reader does not accept.
  writeRaw(scratch("type.npy"), "<c8", "(1,)", std::string(8, '\0'));
  std::ofstream(scratch("junk.npy")) << "not numpy";
  for (const char* bad : {"big.npy", "short.npy", "huge.npy", "type.npy", "junk.npy", "missing.npy"})
    EXPECT_THROW(tools::npy::read(scratch(bad)), tools::npy::NpyError) << bad;
}
