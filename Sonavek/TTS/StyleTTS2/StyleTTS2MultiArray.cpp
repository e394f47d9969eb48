/*
 * Builds typed model arrays from flat row-major vectors and reads them back. Each builder first
 * checks that the shape's element count matches the number of values given, and only then
 * allocates the array and copies in the raw bytes.
 */
#include "Sonavek/TTS/StyleTTS2/StyleTTS2MultiArray.hpp"

#include "Sonavek/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <cstring>

namespace sonavek::StyleTTS2MultiArray {

namespace ml = platform::ml;

namespace {

void st2CheckCount(const char* operation, const std::vector<int64_t>& shape, size_t count) {
  const auto expected = ml::checkedElementCount(shape);
  // An absent count and a mismatched count both throw, naming the operation, the shape and the
  // value count. For example, shape {1, 80, 100} needs 8000 values, so 7999 values throw.
  if (!expected || static_cast<uint64_t>(*expected) != count) {
    throw StyleTTS2Error::invalidTensorShape(operation, ml::describeShape(shape),
                                             std::to_string(count) + " values");
  }
}

}  // namespace

ml::MultiArray makeFloat32(const std::vector<float>& values, const std::vector<int64_t>& shape) {
  st2CheckCount("makeFloat32", shape, values.size());
  ml::MultiArray array(shape, ml::ArrayDataType::float32);
  // The copy is skipped for empty input, so no bytes are ever read from an empty vector's buffer.
  if (!values.empty()) std::memcpy(array.dataPointer(), values.data(), values.size() * sizeof(float));
  return array;
}

ml::MultiArray makeInt32(const std::vector<int32_t>& values, const std::vector<int64_t>& shape) {
  st2CheckCount("makeInt32", shape, values.size());
  ml::MultiArray array(shape, ml::ArrayDataType::int32);
  if (!values.empty()) std::memcpy(array.dataPointer(), values.data(), values.size() * sizeof(int32_t));
  return array;
}

std::vector<float> extractFloats(const ml::MultiArray& array) { return array.toFloats(); }

std::vector<int64_t> shape(const ml::MultiArray& array) { return array.shape(); }

}  // namespace sonavek::StyleTTS2MultiArray
