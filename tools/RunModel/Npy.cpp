/*
 * Converts between NumPy .npy files and multi-arrays. read loads the whole file, checks the magic
 * bytes and format version, and pulls descr, fortran_order and shape out of the header text with
 * regular expressions. It then copies float and int32 data byte for byte, or widens int64, int8,
 * uint8 and bool values into int32. write always emits a version 1 header, padded so the data
 * begins on a 64-byte boundary.
 */
#include "tools/RunModel/Npy.hpp"

#include "Platform/Core/Files.hpp"

#include <cstring>
#include <fstream>
#include <regex>

namespace tools::npy {

namespace ml = platform::ml;

namespace {

// Only the first six bytes are compared; the string's closing NUL is not part of the magic.
constexpr char kMagic[] = "\x93NUMPY";

}  // namespace

ml::MultiArray read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw NpyError("cannot open \"" + file.string() + "\"");
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto fail = [&](const std::string& what) { throw NpyError("\"" + file.string() + "\": " + what); };
  // Ten bytes is the smallest version 1 preamble: six magic bytes, two version bytes and a
  // two-byte header length.
  if (bytes.size() < 10 || std::memcmp(bytes.data(), kMagic, 6) != 0) fail("not a .npy file");
  const int major = static_cast<unsigned char>(bytes[6]);
  size_t headerLen = 0, start = 0;
  if (major == 1) {
    // Version 1 stores the header length as 16-bit little-endian; for example, bytes 0x76 0x00
    // give 118.
    headerLen = static_cast<unsigned char>(bytes[8]) | static_cast<size_t>(static_cast<unsigned char>(bytes[9])) << 8;
    start = 10;
  } else if (major == 2 || major == 3) {
    if (bytes.size() < 12) fail("truncated header");
    uint32_t n;
    std::memcpy(&n, bytes.data() + 8, 4);
    headerLen = n;
    start = 12;
  } else {
    fail("unsupported format version " + std::to_string(major));
  }
  // bytes.size() is at least start here (10 or 12 was checked above), so the subtraction cannot
  // wrap.
  if (bytes.size() - start < headerLen) fail("truncated header");
  const std::string header(bytes.data() + start, headerLen);
  std::smatch m;
  if (!std::regex_search(header, m, std::regex(R"('descr'\s*:\s*'([^']*)')"))) fail("no descr in the header");
  const std::string descr = m[1];
  if (std::regex_search(header, std::regex(R"('fortran_order'\s*:\s*True)"))) fail("Fortran order is not supported");
  if (!std::regex_search(header, m, std::regex(R"('shape'\s*:\s*\(([^)]*)\))"))) fail("no shape in the header");
  ml::Shape shape;
  const std::string dims = m[1];
  const std::regex number(R"(\d+)");
  // Every run of digits becomes one dimension: "(3,)" gives [3] and "(2, 4)" gives [2, 4].
  for (std::sregex_iterator it(dims.begin(), dims.end(), number), end; it != end; ++it)
    shape.push_back(std::stoll(it->str()));
  const auto count = ml::checkedElementCount(shape);
  if (!count) fail("absurd shape");
  const char* data = bytes.data() + start + headerLen;
  const size_t available = bytes.size() - start - headerLen;
  // Divides rather than multiplies, so count times size cannot overflow. For example, 10 bytes
  // with size 4 and count 3 gives 10/4 = 2 < 3, which fails.
  const auto need = [&](size_t size) {
    if (available / size < static_cast<size_t>(*count)) fail("fewer values than the shape holds");
  };
  const size_t n = static_cast<size_t>(*count);
  if (descr == "<f4" || descr == "<f2" || descr == "<f8" || descr == "<i4") {
    const auto type = descr == "<f4" ? ml::ArrayDataType::float32
                      : descr == "<f2" ? ml::ArrayDataType::float16
                      : descr == "<f8" ? ml::ArrayDataType::float64
                                       : ml::ArrayDataType::int32;
    need(ml::elementSize(type));
    ml::MultiArray a(shape, type);
    // An empty array copies nothing.
    if (n) std::memcpy(a.dataPointer(), data, n * ml::elementSize(type));
    return a;
  }
  std::vector<int32_t> values(n);
  if (descr == "<i8") {
    need(8);
    for (size_t i = 0; i < n; ++i) {
      int64_t v;
      std::memcpy(&v, data + i * 8, 8);
      // Any value outside int32 refuses the whole file rather than being truncated.
      if (v < INT32_MIN || v > INT32_MAX) fail("an int64 value does not fit int32");
      values[i] = static_cast<int32_t>(v);
    }
  } else if (descr == "|i1" || descr == "|u1" || descr == "|b1") {
    need(1);
    for (size_t i = 0; i < n; ++i)
      values[i] = descr == "|i1" ? static_cast<int8_t>(data[i]) : static_cast<uint8_t>(data[i]);
  } else {
    fail("unsupported element type \"" + descr + "\"");
  }
  ml::MultiArray a(shape, ml::ArrayDataType::int32);
  a.assignInt32(values);
  return a;
}

void write(const std::filesystem::path& file, const ml::MultiArray& array) {
  // copy() gives dense elements, which the byte copy below relies on. Any type other than float16,
  // float64 or int32 is labelled "<f4".
  const ml::MultiArray dense = array.copy();
  const char* descr = "<f4";
  switch (dense.dataType()) {
    case ml::ArrayDataType::float16: descr = "<f2"; break;
    case ml::ArrayDataType::float64: descr = "<f8"; break;
    case ml::ArrayDataType::int32: descr = "<i4"; break;
    default: break;
  }
  std::string dims;
  // [2, 3] gives "2, 3" and [5] gives "5,", as Python writes a one-element tuple; a scalar gives
  // "()".
  for (auto d : dense.shape()) dims += std::to_string(d) + ", ";
  if (dense.shape().size() > 1) dims.erase(dims.size() - 2);
  else if (dense.shape().size() == 1) dims.erase(dims.size() - 1);
  std::string header = std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': (" + dims + "), }";
  // Data starts on a 64-byte boundary; the header ends with a line feed.
  const size_t total = (10 + header.size() + 1 + 63) / 64 * 64;
  header.append(total - 10 - header.size() - 1, ' ');
  header += '\n';
  std::string out(kMagic, 6);
  out += '\x01';
  out += '\x00';
  out += static_cast<char>(header.size() & 0xff);
  out += static_cast<char>(header.size() >> 8);
  out += header;
  out.append(static_cast<const char*>(dense.dataPointer()),
             static_cast<size_t>(dense.count()) * ml::elementSize(dense.dataType()));
  // Written aside and then renamed into place, so a failed write leaves no partial file.
  platform::files::writeAtomically(file, out);
}

}  // namespace tools::npy
