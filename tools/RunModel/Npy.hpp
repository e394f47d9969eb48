#pragma once

#include "Platform/ML/MultiArray.hpp"

#include <filesystem>
#include <stdexcept>

/// NumPy's .npy files (format versions 1 to 3, C order, little-endian) as
/// multi-arrays: float16/32/64 and int32 as they are; int64, int8, uint8
/// and bool become int32 (int64 values outside int32 are refused).
namespace tools::npy {

struct NpyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

platform::ml::MultiArray read(const std::filesystem::path& file);
/// Writes the array's elements (through its strides) in its own type.
void write(const std::filesystem::path& file, const platform::ml::MultiArray& array);

}  // namespace tools::npy
