/*
 * Writes a Parakeet-shaped model set of real size with random weights, for measuring cost rather
 * than accuracy. The preprocessor is built through ModelBuilder. The encoder, decoder and joint
 * are written directly as ML program text plus a weight blob file. Each of those three writers
 * creates a ModelFolder, builds its graph through a Program that streams every weight into the
 * folder's BlobStream, then calls ModelFolder::finish to close the blob file and write model.mil
 * and metadata.json. A single Random seeded from the options is drawn on by encoder, decoder and
 * joint in that order, so a seed reproduces the same weights only while that order and each
 * writer's draw order stay unchanged.
 */
#include "tools/FixtureModels/ParakeetRealSizeFixture.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Core/NumberText.hpp"
#include "Platform/DSP/Float16.hpp"
#include "Platform/ML/MilBlobFile.hpp"
#include "tools/FixtureModels/MilProgramWriter.hpp"
#include "tools/FixtureModels/ModelBuilder.hpp"
#include "tools/ToolUsage.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace fixtures::parakeet::realsize {

namespace fs = std::filesystem;
namespace mil = platform::ml::mil;

namespace {

// Upper bound of the mel time axis. 15 s is 240000 samples, 1500 hops of 160 samples, and centred
// framing adds one frame, giving 1501. The same bound caps the encoder's "mel" input range and the
// preprocessor's declared output.
constexpr int kMaxMelFrames = 1501;  // one 15 s window
// Bound checked both by writeModelSet and by the command line's --blocks parsing.
constexpr int kMaxBlocks = 64;
/// The blank's logit bias. The largest of the 1025 random token logits of
/// a frame is about 3; at 3.5 the blank wins on most frames and a token
/// comes at about the rate of speech (2-3 words a second of the benchmark's
/// noise).
constexpr float kBlankBias = 3.5f;
/// Random attention averages every frame's values alike, so each block
/// would add the same vector to every frame and the frames of the last
/// block would hardly differ (nor would the joint's decisions from frame to
/// frame). A small output projection keeps them apart, as training does.
constexpr float kAttentionGain = 0.1f;
// Layer and batch norm epsilon 1e-5, as the program text writes it.
constexpr const char* kEpsilon = "fp32(0x1.4f8b588e368f1p-17)";

/// SplitMix64: fast, and the same numbers on every machine.
class Random {
 public:
  // The seed becomes the whole state, so two generators with the same seed give identical
  // sequences.
  explicit Random(uint64_t seed) : state_(seed) {}
  // Each call advances the state by a fixed increment and then mixes it. Every output therefore
  // depends only on the seed and how many draws came before, so inserting or removing a single
  // draw shifts every later weight.
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  /// Uniform in [-1, 1).
  float symmetric() { return static_cast<float>(static_cast<double>(next() >> 40) * 0x1p-23 - 1.0); }

 private:
  uint64_t state_;
};

/// "weights/weight.bin" written as it is made: a 64-byte header, then per
/// blob a 64-byte record and its data padded to 64 bytes. The encoder's
/// weights are 0.6 GB and never held in memory whole.
class BlobStream {
 public:
  explicit BlobStream(const fs::path& file) : path_(file), partial_(file.string() + ".partial") {
    out_.rdbuf()->pubsetbuf(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    out_.open(partial_, std::ios::binary | std::ios::trunc);
    if (!out_) throw std::runtime_error("cannot write " + partial_.string());
    header_[4] = 2;  // format version
    // The header is 64 bytes, zero apart from the version byte; its first 4 bytes are overwritten
    // with the blob count by close.
    write(header_.data(), header_.size());
  }

  /// Appends one blob; returns the offset of its record (the number the
  /// program names).
  uint64_t add(mil::DType type, const void* data, size_t bytes) {
    // The record sits at the current end of the file and its data directly after it. For a first
    // blob of 10 bytes: record at 64 (just past the header), data at 128, 54 padding bytes, next
    // record at 192.
    const uint64_t record = offset_;
    uint8_t r[64] = {};
    // Record layout: sentinel at byte 0, type code at 4, data size at 8, data offset at 16; the
    // remaining bytes stay zero.
    const uint32_t sentinel = 0xDEADBEEF, code = mil::blobTypeCode(type);
    const uint64_t size = bytes, dataOffset = record + 64;
    std::memcpy(r, &sentinel, 4);
    std::memcpy(r + 4, &code, 4);
    std::memcpy(r + 8, &size, 8);
    std::memcpy(r + 16, &dataOffset, 8);
    write(r, sizeof r);
    write(data, bytes);
    static const uint8_t zeros[64] = {};
    // Pads the data to a multiple of 64. 10 bytes gives 54 zeros; 64 bytes gives 0, because the
    // outer % 64 stops a full extra block being added.
    write(zeros, (64 - bytes % 64) % 64);
    ++count_;
    return record;
  }

  // Must run once, after the last add. It patches the count into the header in native byte order,
  // checks the stream, and only then moves the file into place. ModelFolder::finish calls it
  // before writing the program text.
  void close() {
    out_.seekp(0);
    out_.write(reinterpret_cast<const char*>(&count_), 4);
    out_.close();
    if (!out_) throw std::runtime_error("cannot write " + partial_.string());
    fs::rename(partial_, path_);
  }

 private:
  // Every byte written advances offset_, which is what add reports as record offsets, so all
  // output has to go through here. A failed write throws at once rather than at close.
  void write(const void* data, size_t bytes) {
    out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
    if (!out_) throw std::runtime_error("cannot write " + partial_.string());
    offset_ += bytes;
  }

  fs::path path_, partial_;
  // Declared before out_, so it is built before the stream and destroyed after it; the stream
  // never holds a dangling buffer.
  std::vector<char> buffer_ = std::vector<char>(1 << 20);
  std::ofstream out_;
  std::array<uint8_t, 64> header_{};
  uint64_t offset_ = 0;
  uint32_t count_ = 0;
};

// Renders extents for a type; a negative extent prints as "?", so {1, -1, 80} becomes "1, ?, 80".
std::string dims(const std::vector<int64_t>& shape) {
  std::string s;
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + (shape[i] < 0 ? std::string("?") : std::to_string(shape[i]));
  return s;
}

// For example tensor("fp32", {1, -1, 80}) gives "tensor<fp32, [1, ?, 80]>".
std::string tensor(const char* type, const std::vector<int64_t>& shape) {
  return std::string("tensor<") + type + ", [" + dims(shape) + "]>";
}
std::string f32(const std::vector<int64_t>& shape) { return tensor("fp32", shape); }
// An int32 literal usable as an op argument: {0, 2, 1} becomes "tensor<int32, [3]>([0, 2, 1])".
std::string ints(const std::vector<int64_t>& values) {
  std::string s = "tensor<int32, [" + std::to_string(values.size()) + "]>([";
  for (size_t i = 0; i < values.size(); ++i) s += (i ? ", " : "") + std::to_string(values[i]);
  return s + "])";
}
// Wraps text as a string literal of the program text, used for op names and string attributes.
std::string str(const std::string& s) { return "string(\"" + s + "\")"; }
std::string i32(int64_t v) { return "int32(" + std::to_string(v) + ")"; }

// Passed in shapes where an extent varies at run time, such as the time axis.
constexpr int64_t kAny = -1;  // a "?" extent

/// One program function being written: its statements, fresh value names,
/// and its weights in the model's blob file.
class Program {
 public:
  // Keeps references only; the BlobStream and Random must outlive the Program.
  Program(BlobStream& blobs, Random& random) : blobs_(blobs), random_(random) {}

  using Args = std::vector<std::pair<std::string, std::string>>;

  /// `out` = op(args), typed `type`; returns the value's name.
  std::string op(const std::string& type, const std::string& base, const std::string& name, const Args& args) {
    // The statement's name attribute is the same fresh name as its result, so each op is named
    // after the value it produces.
    const std::string out = fresh(base);
    line(type + " " + out + " = " + name + "(" + join(args) + ")[name = " + str(out) + "];");
    return out;
  }

  /// A statement with several typed outputs.
  void ops(const std::vector<std::pair<std::string, std::string>>& outs, const std::string& name, const Args& args) {
    // Unlike op, the caller picks the output names. This is how fixed names such as "encoder",
    // "h_out" or the two halves of a split are produced. The statement's name attribute is the
    // first output's name.
    std::string head;
    for (size_t i = 0; i < outs.size(); ++i) head += (i ? ", " : "") + outs[i].first + " " + outs[i].second;
    line(head + " = " + name + "(" + join(args) + ")[name = " + str(outs[0].second) + "];");
  }

  // One counter serves every base, so names are unique across the whole function, e.g. "relu_3"
  // and then "relu_7".
  std::string fresh(const std::string& base) { return base + "_" + std::to_string(++n_); }

  /// A float16 weight: random of standard deviation 1 / sqrt(fanIn), or
  /// every element `value`.
  std::string weight(const std::string& name, const std::vector<int64_t>& shape, int64_t fanIn,
                     std::optional<float> value = std::nullopt) {
    // A uniform value in [-r, r) has standard deviation r / sqrt(3), so r = sqrt(3 / fanIn) gives
    // 1 / sqrt(fanIn). For fanIn 9, r is about 0.577 and the deviation is 1/3. A constant `value`
    // takes no random draws.
    const size_t n = count(shape);
    std::vector<uint16_t> half(n);
    if (value) {
      std::fill(half.begin(), half.end(), platform::dsp::floatToHalf(*value));
    } else {
      const float range = std::sqrt(3.0f / static_cast<float>(fanIn));
      std::vector<float> v(n);
      for (auto& x : v) x = range * random_.symmetric();
      platform::dsp::convertFloatToHalf(v.data(), half.data(), n);
    }
    // Counts stored elements, biases and norm parameters included; writeModelSet reports this
    // total.
    parameters_ += static_cast<int64_t>(n);
    return constant(name, tensor("fp16", shape), mil::DType::fp16, half.data(), n * 2);
  }

  /// A float16 weight holding `values`.
  std::string weight(const std::string& name, const std::vector<int64_t>& shape, const std::vector<float>& values) {
    // Takes the values as given, with no random draws; writeJoint uses it for its output bias.
    std::vector<uint16_t> half(values.size());
    platform::dsp::convertFloatToHalf(values.data(), half.data(), values.size());
    parameters_ += static_cast<int64_t>(values.size());
    return constant(name, tensor("fp16", shape), mil::DType::fp16, half.data(), half.size() * 2);
  }

  /// An int8 weight with one float16 scale per output channel (axis 0),
  /// dequantised by the runtime as it reads it; standard deviation about
  /// 1 / sqrt(fanIn).
  std::string quantisedWeight(const std::string& name, const std::vector<int64_t>& shape, int64_t fanIn, float gain = 1.0f) {
    // Each random draw supplies 8 bytes, one per element, and the last group may use fewer. -128
    // becomes -127 so that the integers are symmetric about 0.
    const size_t n = count(shape);
    std::vector<int8_t> q(n);
    for (size_t i = 0; i < n; i += 8) {
      const uint64_t r = random_.next();
      for (size_t k = 0; k < 8 && i + k < n; ++k) {
        const auto b = static_cast<int8_t>(static_cast<uint8_t>(r >> (8 * k)));
        q[i + k] = b == -128 ? int8_t{-127} : b;
      }
    }
    // Uniform integers in [-127, 127] have a standard deviation of 73.3.
    const float scale = gain / (73.3f * std::sqrt(static_cast<float>(fanIn)));
    std::vector<float> scales(static_cast<size_t>(shape[0]));
    for (auto& s : scales) s = scale * (1.0f + 0.05f * random_.symmetric());
    std::vector<uint16_t> halfScales(scales.size());
    platform::dsp::convertFloatToHalf(scales.data(), halfScales.data(), scales.size());
    parameters_ += static_cast<int64_t>(n);
    // Two blobs: the int8 data first, then one fp16 scale per row. Only the n data elements count
    // as parameters, not the scales.
    const uint64_t data = blobs_.add(mil::DType::int8, q.data(), n);
    const uint64_t scaleAt = blobs_.add(mil::DType::fp16, halfScales.data(), halfScales.size() * 2);
    const std::string out = fresh(name);
    line(tensor("fp16", shape) + " " + out + " = constexpr_affine_dequantize(quantized_data = " +
         blob(tensor("int8", shape), data) + ", zero_point = int8(0), scale = " +
         blob(tensor("fp16", {shape[0]}), scaleAt) + ", axis = int32(0))[name = " + str(out) + "];");
    return out;
  }

  // The function body, each statement on its own line under `indent`; ModelFolder::finish nests it
  // inside main.
  std::string text(const std::string& indent) const {
    std::string s;
    for (const auto& l : lines_) s += indent + l + "\n";
    return s;
  }
  int64_t parameters() const { return parameters_; }

 private:
  // Element count as a product of extents; an empty shape gives 1.
  static size_t count(const std::vector<int64_t>& shape) {
    size_t n = 1;
    for (auto d : shape) n *= static_cast<size_t>(d);
    return n;
  }
  static std::string join(const Args& args) {
    std::string s;
    for (size_t i = 0; i < args.size(); ++i) s += (i ? ", " : "") + args[i].first + " = " + args[i].second;
    return s;
  }
  // The path is relative to the model folder and must name the file ModelFolder opens,
  // "weights/weight.bin".
  static std::string blob(const std::string& type, uint64_t offset) {
    return type + "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
           std::to_string(offset) + ")))";
  }
  // The blob is written first because the statement needs its record offset.
  std::string constant(const std::string& name, const std::string& type, mil::DType dt, const void* data, size_t bytes) {
    const uint64_t at = blobs_.add(dt, data, bytes);
    const std::string out = fresh(name);
    line(type + " " + out + " = const()[name = " + str(out) + ", val = " + blob(type, at) + "];");
    return out;
  }
  void line(std::string l) { lines_.push_back(std::move(l)); }

  BlobStream& blobs_;
  Random& random_;
  std::vector<std::string> lines_;
  int n_ = 0;
  int64_t parameters_ = 0;
};

// One input or output as both the program signature and metadata.json describe it.
struct Feature {
  std::string name;
  std::string dataType;  ///< "Float32" or "Int32"
  std::vector<int64_t> shape;
  // One (min, max) pair per dimension; a pair with equal ends keeps that dimension fixed.
  std::vector<std::pair<int64_t, int64_t>> range;  ///< empty: fixed shape
};

// Builds the metadata.json text: a one-element array holding a single object whose keys keep
// insertion order. Flags are written as the strings "0" and "1", and shape ranges as text such as
// "[[1, 1], [M, M], [1, 1501]]".
std::string metadataJson(const std::vector<Feature>& inputs, const std::vector<Feature>& outputs,
                         const std::map<std::string, std::string>& userMetadata) {
  using nlohmann::ordered_json;
  const auto shapeText = [](const std::vector<int64_t>& s) { return "[" + dims(s) + "]"; };
  const auto feature = [&](const Feature& f) {
    ordered_json j;
    j["name"] = f.name;
    j["type"] = "MultiArray";
    j["dataType"] = f.dataType;
    j["shape"] = shapeText(f.shape);
    j["isOptional"] = "0";
    if (!f.range.empty()) {
      std::string r = "[";
      for (size_t i = 0; i < f.range.size(); ++i)
        r += (i ? ", " : "") + std::string("[") + std::to_string(f.range[i].first) + ", " +
             std::to_string(f.range[i].second) + "]";
      j["shapeRange"] = r + "]";
      j["hasShapeFlexibility"] = "1";
    }
    return j;
  };
  ordered_json root;
  root["metadataOutputVersion"] = "3.0";
  root["specificationVersion"] = 8;
  root["modelType"] = {{"name", "MLModelType_mlProgram"}};
  root["userDefinedMetadata"] = userMetadata;
  ordered_json ins = ordered_json::array(), outs = ordered_json::array();
  for (const auto& f : inputs) ins.push_back(feature(f));
  for (const auto& f : outputs) outs.push_back(feature(f));
  root["inputSchema"] = ins;
  root["outputSchema"] = outs;
  return ordered_json::array({root}).dump(2);
}

// Signature type of an input: Int32 maps to int32 and anything else to fp32. Dimensions whose
// range ends differ become "?", so a mel input with ranges {1,1}, {M,M}, {1,1501} reads [1, M, ?].
std::string parameterType(const Feature& f) {
  return tensor(f.dataType == "Int32" ? "int32" : "fp32", [&] {
    std::vector<int64_t> s = f.shape;
    for (size_t i = 0; i < f.range.size(); ++i)
      if (f.range[i].first != f.range[i].second) s[i] = kAny;
    return s;
  }());
}

/// A model folder being written: "<name>.mlmodelc" with its program,
/// weights, metadata and the marker files.
class ModelFolder {
 public:
  // Deletes any earlier folder of the same name first, ignoring errors, so no stale weights or
  // files survive. It then creates weights/ and analytics/ and opens the blob stream inside them.
  ModelFolder(const fs::path& directory, const std::string& name) : folder_(directory / (name + ".mlmodelc")) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
    fs::create_directories(folder_ / "weights");
    fs::create_directories(folder_ / "analytics");
    blobs_ = std::make_unique<BlobStream>(folder_ / "weights" / "weight.bin");
  }
  BlobStream& blobs() { return *blobs_; }

  // Closes the blob stream before anything else, so weight.bin is complete and under its final
  // name before the program that points into it is written. Input names become the parameters of
  // main and output names its results, so each output name must match a value the Program defined
  // through ops.
  void finish(const std::vector<Feature>& inputs, const std::vector<Feature>& outputs, const Program& program,
              const std::map<std::string, std::string>& userMetadata) {
    blobs_->close();
    std::string params, results;
    for (const auto& f : inputs) params += (params.empty() ? "" : ", ") + parameterType(f) + " " + f.name;
    for (const auto& f : outputs) results += (results.empty() ? "" : ", ") + f.name;
    const std::string text = "program(1.0)\n[buildInfo = dict<string, string>({{\"fixture-models\", \"1\"}})]\n{\n"
                             "    func main<ios17>(" + params + ") {\n" + program.text("        ") + "    } -> (" +
                             results + ");\n}\n";
    platform::files::writeAtomically(folder_ / "model.mil", text);
    platform::files::writeAtomically(folder_ / "metadata.json", metadataJson(inputs, outputs, userMetadata));
    // Binary descriptions of the real format; the runtime does not read them.
    platform::files::writeAtomically(folder_ / "coremldata.bin", std::string("\x08\x09", 2));
    platform::files::writeAtomically(folder_ / "analytics" / "coremldata.bin", std::string("\x08\x09", 2));
  }

 private:
  fs::path folder_;
  std::unique_ptr<BlobStream> blobs_;
};

// User metadata for metadata.json: fixture kind, which model, and its parameter count as text.
std::map<std::string, std::string> describe(const std::string& what, int64_t parameters) {
  return {{"fixture", "parakeet-real-size"}, {"model", what}, {"parameters", std::to_string(parameters)}};
}

// ---- Encoder ---------------------------------------------------------------

class EncoderWriter {
 public:
  // Emits encoder layers into the Program; every weight it asks for is drawn from the shared
  // Random in call order.
  explicit EncoderWriter(Program& p) : p_(p) {}

  /// [1, 128, F] mel → [1, T, 1024].
  std::string subsampling(const std::string& mel) {
    // Shared arguments of every stride-2 convolution: stride 2 on both axes and one padding
    // element on every side.
    const Program::Args conv2{{"strides", ints({2, 2})}, {"pad_type", str("custom")}, {"pad", ints({1, 1, 1, 1})}};
    const int64_t c = kSubsamplingChannels;
    // Time is moved ahead of the mel bands, and a channel axis of 1 is added, so the convolution
    // sees a [1, 1, time, frequency] image.
    std::string x = p_.op(f32({1, kAny, kMelBins}), "time_first", "transpose", {{"x", mel}, {"perm", ints({0, 2, 1})}});
    x = p_.op(f32({1, 1, kAny, kMelBins}), "image", "expand_dims", {{"x", x}, {"axes", ints({1})}});
    int64_t f = kMelBins / 2;
    {
      auto args = Program::Args{{"x", x}, {"weight", p_.weight("pre_conv0_w", {c, 1, 3, 3}, 9)},
                                {"bias", p_.weight("pre_conv0_b", {c}, 1, 0.01f)}};
      args.insert(args.end(), conv2.begin(), conv2.end());
      x = p_.op(f32({1, c, kAny, f}), "conv", "conv", args);
      x = p_.op(f32({1, c, kAny, f}), "relu", "relu", {{"x", x}});
    }
    // f is halved before each pair so that the declared output type matches the stride.
    for (int i = 1; i <= 2; ++i) {
      f /= 2;
      const std::string n = "pre_" + std::to_string(i);
      auto dw = Program::Args{{"x", x}, {"weight", p_.weight(n + "_dw_w", {c, 1, 3, 3}, 9)},
                              {"bias", p_.weight(n + "_dw_b", {c}, 1, 0.0f)}, {"groups", i32(c)}};
      dw.insert(dw.end(), conv2.begin(), conv2.end());
      x = p_.op(f32({1, c, kAny, f}), "dw", "conv", dw);
      x = p_.op(f32({1, c, kAny, f}), "pw", "conv",
                {{"x", x}, {"weight", p_.weight(n + "_pw_w", {c, c, 1, 1}, c)}, {"bias", p_.weight(n + "_pw_b", {c}, 1, 0.0f)}});
      x = p_.op(f32({1, c, kAny, f}), "relu", "relu", {{"x", x}});
    }
    // Time is moved before channels so that the reshape flattens channels × frequency into one row
    // per frame.
    x = p_.op(f32({1, kAny, c, f}), "channels_last", "transpose", {{"x", x}, {"perm", ints({0, 2, 1, 3})}});
    x = p_.op(f32({1, kAny, c * f}), "flat", "reshape", {{"x", x}, {"shape", ints({1, -1, c * f})}});
    return linear(x, "pre_out", kModelWidth, c * f);
  }

  // Per block: a half-weighted feed-forward, then attention and convolution each added as a
  // residual, a second feed-forward, and a final layer norm. Every step keeps the [1, T, width]
  // shape.
  std::string block(const std::string& input, int index) {
    const std::string n = "b" + std::to_string(index);
    std::string x = feedForward(input, n + "_ff1");
    x = add(x, attention(x, n + "_att"));
    x = add(x, convolution(x, n + "_conv"));
    x = feedForward(x, n + "_ff2");
    return layerNorm(x, n + "_out_ln");
  }

 private:
  // Type of every [1, T, width] value the blocks pass along.
  const std::string row = f32({1, kAny, kModelWidth});

  // The weight is int8-quantised with fanIn k and shape {n, k}; the fp16 bias is zero.
  std::string linear(const std::string& x, const std::string& name, int64_t n, int64_t k, float gain = 1.0f) {
    return p_.op(f32({1, kAny, n}), name, "linear",
                 {{"x", x}, {"weight", p_.quantisedWeight(name + "_w", {n, k}, k, gain)}, {"bias", p_.weight(name + "_b", {n}, 1, 0.0f)}});
  }
  // Normalises over the last axis with gamma 1 and beta 0; these constants take no random draws.
  std::string layerNorm(const std::string& x, const std::string& name) {
    return p_.op(row, name, "layer_norm",
                 {{"x", x}, {"axes", ints({-1})}, {"gamma", p_.weight(name + "_g", {kModelWidth}, 1, 1.0f)},
                  {"beta", p_.weight(name + "_b", {kModelWidth}, 1, 0.0f)}, {"epsilon", kEpsilon}});
  }
  std::string add(const std::string& a, const std::string& b) { return p_.op(row, "add", "add", {{"x", a}, {"y", b}}); }

  // Pre-norm, expand to kFeedForward, SiLU, project back, then halve before the residual add.
  std::string feedForward(const std::string& x, const std::string& name) {
    std::string h = layerNorm(x, name + "_ln");
    h = linear(h, name + "_up", kFeedForward, kModelWidth);
    h = p_.op(f32({1, kAny, kFeedForward}), "silu", "silu", {{"x", h}});
    h = linear(h, name + "_down", kModelWidth, kFeedForward);
    h = p_.op(row, "half", "mul", {{"x", h}, {"y", "fp32(0x1p-1)"}});
    return add(x, h);
  }

  // Splits the width into kHeads heads of d values each, puts heads first for the attention op,
  // and merges them back afterwards. The op gets no mask, so every frame attends to every frame of
  // the window. The output projection is scaled by kAttentionGain.
  std::string attention(const std::string& x, const std::string& name) {
    const int64_t d = kModelWidth / kHeads;
    const std::string h = layerNorm(x, name + "_ln");
    std::vector<std::string> qkv;
    for (const char* part : {"q", "k", "v"}) {
      std::string y = linear(h, name + "_" + part, kModelWidth, kModelWidth);
      y = p_.op(f32({1, kAny, kHeads, d}), "heads", "reshape", {{"x", y}, {"shape", ints({1, -1, kHeads, d})}});
      qkv.push_back(p_.op(f32({1, kHeads, kAny, d}), "heads_first", "transpose", {{"x", y}, {"perm", ints({0, 2, 1, 3})}}));
    }
    std::string a = p_.op(f32({1, kHeads, kAny, d}), "attention", "scaled_dot_product_attention",
                          {{"query", qkv[0]}, {"key", qkv[1]}, {"value", qkv[2]}});
    a = p_.op(f32({1, kAny, kHeads, d}), "merge_t", "transpose", {{"x", a}, {"perm", ints({0, 2, 1, 3})}});
    a = p_.op(row, "merge", "reshape", {{"x", a}, {"shape", ints({1, -1, kModelWidth})}});
    return linear(a, name + "_out", kModelWidth, kModelWidth, kAttentionGain);
  }

  // Pointwise to 2w channels, split in half, first half times sigmoid of the second (a gated
  // linear unit back to w), then depthwise, batch norm, SiLU and pointwise. With padding
  // kConvKernel / 2 on each side, an odd kernel keeps the frame count. The batch norm's mean 0,
  // variance 1, gamma 1 and beta 0 leave values almost unchanged.
  std::string convolution(const std::string& x, const std::string& name) {
    const int64_t w = kModelWidth;
    const std::string channels = f32({1, w, kAny});
    std::string h = layerNorm(x, name + "_ln");
    h = p_.op(channels, "channels_first", "transpose", {{"x", h}, {"perm", ints({0, 2, 1})}});
    h = p_.op(f32({1, 2 * w, kAny}), "pw1", "conv",
              {{"x", h}, {"weight", p_.quantisedWeight(name + "_pw1_w", {2 * w, w, 1}, w)},
               {"bias", p_.weight(name + "_pw1_b", {2 * w}, 1, 0.0f)}});
    // split returns nothing through op, so both output names are made fresh up front and passed to
    // ops.
    const std::string a = p_.fresh("glu_a"), b = p_.fresh("glu_b");
    p_.ops({{channels, a}, {channels, b}}, "split", {{"x", h}, {"num_splits", i32(2)}, {"axis", i32(1)}});
    const std::string gate = p_.op(channels, "gate", "sigmoid", {{"x", b}});
    h = p_.op(channels, "glu", "mul", {{"x", a}, {"y", gate}});
    h = p_.op(channels, "dw", "conv",
              {{"x", h}, {"weight", p_.weight(name + "_dw_w", {w, 1, kConvKernel}, kConvKernel)},
               {"bias", p_.weight(name + "_dw_b", {w}, 1, 0.0f)}, {"groups", i32(w)}, {"pad_type", str("custom")},
               {"pad", ints({kConvKernel / 2, kConvKernel / 2})}});
    h = p_.op(channels, "bn", "batch_norm",
              {{"x", h}, {"mean", p_.weight(name + "_bn_mean", {w}, 1, 0.0f)},
               {"variance", p_.weight(name + "_bn_var", {w}, 1, 1.0f)}, {"gamma", p_.weight(name + "_bn_g", {w}, 1, 1.0f)},
               {"beta", p_.weight(name + "_bn_b", {w}, 1, 0.0f)}, {"epsilon", kEpsilon}});
    h = p_.op(channels, "silu", "silu", {{"x", h}});
    h = p_.op(channels, "pw2", "conv",
              {{"x", h}, {"weight", p_.quantisedWeight(name + "_pw2_w", {w, w, 1}, w)},
               {"bias", p_.weight(name + "_pw2_b", {w}, 1, 0.0f)}});
    return p_.op(row, "time_first", "transpose", {{"x", h}, {"perm", ints({0, 2, 1})}});
  }

  Program& p_;
};

// Input "mel" goes through subsampling and options.blocks blocks, then is transposed to
// hidden-major [1, width, T] and given the fixed name "encoder". Returns the element count, which
// matches encoderParameterCount(options.blocks).
int64_t writeEncoder(const fs::path& folder, const Options& options, Random& random) {
  ModelFolder model(folder, "Encoder");
  Program p(model.blobs(), random);
  EncoderWriter w(p);
  std::string x = w.subsampling("mel");
  for (int b = 0; b < options.blocks; ++b) x = w.block(x, b);
  p.ops({{f32({1, kModelWidth, kAny}), "encoder"}}, "transpose", {{"x", x}, {"perm", ints({0, 2, 1})}});
  // Each stride-2 convolution (kernel 3, padding 1) takes L frames to (L - 1) / 2 + 1.
  std::string length = "mel_length";
  // One pass per stride-2 convolution. For 1501 mel frames this gives 751, then 376, then 188, the
  // frame count in the declared output shape. The last pass names its result "encoder_length".
  for (int i = 0; i < 3; ++i) {
    const std::string less = p.op(tensor("int32", {1}), "less_one", "sub", {{"x", length}, {"y", ints({1})}});
    const std::string half = p.op(tensor("int32", {1}), "halved", "floor_div", {{"x", less}, {"y", ints({2})}});
    length = i == 2 ? "encoder_length" : p.fresh("length");
    p.ops({{tensor("int32", {1}), length}}, "add", {{"x", half}, {"y", ints({1})}});
  }
  // Only the mel time axis is flexible (1...kMaxMelFrames); the encoder output is declared at 188
  // frames, the count for a full window.
  model.finish({{"mel", "Float32", {1, kMelBins, kMaxMelFrames}, {{1, 1}, {kMelBins, kMelBins}, {1, kMaxMelFrames}}},
                {"mel_length", "Int32", {1}, {}}},
               {{"encoder", "Float32", {1, kModelWidth, 188}, {}}, {"encoder_length", "Int32", {1}, {}}}, p,
               describe("encoder, " + std::to_string(options.blocks) + " blocks", p.parameters()));
  return p.parameters();
}

// ---- Decoder and joint -----------------------------------------------------

int64_t writeDecoder(const fs::path& folder, Random& random) {
  // The embedding has kVocabularySize + 1 rows, one per token plus the blank. The gather by
  // "targets" gives [1, 1, h] in fp16, which is cast to fp32 and put in time-first order for the
  // first LSTM.
  ModelFolder model(folder, "Decoder");
  Program p(model.blobs(), random);
  const int64_t h = kDecoderWidth;
  // fanIn 1 gives the table entries a standard deviation of 1.
  const std::string embedding = p.weight("embedding", {kVocabularySize + 1, h}, 1);
  std::string x = p.op(tensor("fp16", {1, 1, h}), "embedded", "gather",
                       {{"x", embedding}, {"indices", "targets"}, {"axis", i32(0)}});
  x = p.op(f32({1, 1, h}), "embedded_f32", "cast", {{"x", x}, {"dtype", str("fp32")}});
  x = p.op(f32({1, 1, h}), "time_first", "transpose", {{"x", x}, {"perm", ints({1, 0, 2})}});
  std::vector<std::string> hs, cs;
  for (int layer = 0; layer < kDecoderLayers; ++layer) {
    const std::string n = "lstm" + std::to_string(layer);
    // Cuts this layer's row out of the [layers, 1, h] state input and reshapes it to the [1, h]
    // the lstm op takes as its initial state.
    const auto initial = [&](const std::string& state) {
      const std::string s = p.op(f32({1, 1, h}), n + "_" + state, "slice_by_index",
                                 {{"x", state}, {"begin", ints({layer, 0, 0})}, {"end", ints({layer + 1, 1, h})}});
      return p.op(f32({1, h}), n + "_" + state + "_2d", "reshape", {{"x", s}, {"shape", ints({1, h})}});
    };
    const std::string h0 = initial("h_in"), c0 = initial("c_in");
    // Weights for the four gates are stacked into 4h rows; the bias is zero, so only these two
    // matrices draw from the random generator.
    const std::string wih = p.weight(n + "_w_ih", {4 * h, h}, h), whh = p.weight(n + "_w_hh", {4 * h, h}, h);
    const std::string bias = p.weight(n + "_b", {4 * h}, 1, 0.0f);
    const std::string y = p.fresh(n + "_y"), hn = p.fresh(n + "_h"), cn = p.fresh(n + "_c");
    p.ops({{f32({1, 1, h}), y}, {f32({1, h}), hn}, {f32({1, h}), cn}}, "lstm",
          {{"x", x}, {"initial_h", h0}, {"initial_c", c0}, {"weight_ih", wih}, {"weight_hh", whh}, {"bias", bias},
           {"direction", str("forward")}, {"output_sequence", "bool(true)"}, {"recurrent_activation", str("sigmoid")},
           {"cell_activation", str("tanh")}, {"activation", str("tanh")}});
    // Each layer's output sequence feeds the next layer.
    x = y;
    hs.push_back(hn);
    cs.push_back(cn);
  }
  // The stacking names layers 0 and 1 explicitly, so the declared [kDecoderLayers, 1, h] state
  // shape relies on there being two layers.
  p.ops({{f32({kDecoderLayers, 1, h}), "h_out"}}, "stack", {{"values", "(" + hs[0] + ", " + hs[1] + ")"}, {"axis", i32(0)}});
  p.ops({{f32({kDecoderLayers, 1, h}), "c_out"}}, "stack", {{"values", "(" + cs[0] + ", " + cs[1] + ")"}, {"axis", i32(0)}});
  // Permutation (1, 2, 0) takes the time-first [1, 1, h] to [1, h, 1], the decoder output layout.
  p.ops({{f32({1, h, 1}), "decoder"}}, "transpose", {{"x", x}, {"perm", ints({1, 2, 0})}});
  model.finish({{"targets", "Int32", {1, 1}, {}},
                {"target_length", "Int32", {1}, {}},
                {"h_in", "Float32", {kDecoderLayers, 1, h}, {}},
                {"c_in", "Float32", {kDecoderLayers, 1, h}, {}}},
               {{"decoder", "Float32", {1, h, 1}, {}},
                {"h_out", "Float32", {kDecoderLayers, 1, h}, {}},
                {"c_out", "Float32", {kDecoderLayers, 1, h}, {}}},
               p, describe("decoder", p.parameters()));
  return p.parameters();
}

// Both steps arrive as columns, [1, width, 1] and [1, h, 1], and are turned into rows. Each is
// projected to h, the two are summed, and ReLU is applied. A single linear then gives
// kVocabularySize + 1 token logits followed by kDurations duration logits.
int64_t writeJoint(const fs::path& folder, Random& random) {
  ModelFolder model(folder, "JointDecision");
  Program p(model.blobs(), random);
  const int64_t h = kDecoderWidth, classes = kVocabularySize + 1, logits = classes + kDurations;
  const std::string e = p.op(f32({1, 1, kModelWidth}), "encoder_row", "transpose", {{"x", "encoder_step"}, {"perm", ints({0, 2, 1})}});
  const std::string d = p.op(f32({1, 1, h}), "decoder_row", "transpose", {{"x", "decoder_step"}, {"perm", ints({0, 2, 1})}});
  const std::string ep = p.op(f32({1, 1, h}), "encoder_projection", "linear",
                              {{"x", e}, {"weight", p.weight("enc_w", {h, kModelWidth}, kModelWidth)}, {"bias", p.weight("enc_b", {h}, 1, 0.0f)}});
  const std::string dp = p.op(f32({1, 1, h}), "decoder_projection", "linear",
                              {{"x", d}, {"weight", p.weight("pred_w", {h, h}, h)}, {"bias", p.weight("pred_b", {h}, 1, 0.0f)}});
  std::string s = p.op(f32({1, 1, h}), "sum", "add", {{"x", ep}, {"y", dp}});
  s = p.op(f32({1, 1, h}), "hidden", "relu", {{"x", s}});
  // Output bias: 0 except the blank's (the last token class).
  std::vector<float> bias(static_cast<size_t>(logits), 0.0f);
  // With classes = kVocabularySize + 1, index kVocabularySize is the last token class, the blank.
  bias[static_cast<size_t>(kVocabularySize)] = kBlankBias;
  const std::string outBias = p.weight("out_b", {logits}, bias);
  const std::string all = p.op(f32({1, 1, logits}), "logits", "linear",
                               {{"x", s}, {"weight", p.weight("out_w", {logits, h}, h)}, {"bias", outBias}});
  // Cuts logits [from, to) out of the last axis of the combined output.
  const auto slice = [&](const std::string& name, int64_t from, int64_t to) {
    return p.op(f32({1, 1, to - from}), name, "slice_by_index",
                {{"x", all}, {"begin", ints({0, 0, from})}, {"end", ints({1, 1, to})}});
  };
  const std::string tokens = slice("token_logits", 0, classes), durations = slice("duration_logits", classes, logits);
  const std::string one = tensor("int32", {1, 1, 1});
  // token_id and duration are arg-max indices within their own slices, so duration is a duration
  // class, not a frame count. token_prob is the largest soft-max value over the token logits only.
  p.ops({{one, "token_id"}}, "reduce_argmax", {{"x", tokens}, {"axis", i32(-1)}, {"keep_dims", "bool(true)"}});
  const std::string probs = p.op(f32({1, 1, classes}), "probs", "softmax", {{"x", tokens}, {"axis", i32(-1)}});
  p.ops({{f32({1, 1, 1}), "token_prob"}}, "reduce_max", {{"x", probs}, {"axes", ints({-1})}, {"keep_dims", "bool(true)"}});
  p.ops({{one, "duration"}}, "reduce_argmax", {{"x", durations}, {"axis", i32(-1)}, {"keep_dims", "bool(true)"}});
  model.finish({{"encoder_step", "Float32", {1, kModelWidth, 1}, {}}, {"decoder_step", "Float32", {1, h, 1}, {}}},
               {{"token_id", "Int32", {1, 1, 1}, {}}, {"token_prob", "Float32", {1, 1, 1}, {}}, {"duration", "Int32", {1, 1, 1}, {}}},
               p, describe("joint", p.parameters()));
  return p.parameters();
}

/// 1024 made-up pieces: "<unk>", then syllables, most of them starting a word.
std::string vocabularyJson() {
  // Ids divisible by 4 get no word-start marker; every other id is prefixed with the marker bytes.
  // The id is then spelled in base 70, each digit giving consonant digit % 14 and vowel digit /
  // 14. For example, id 1 gives the marker plus "ba", id 4 gives "ka", and id 71 gives the marker
  // plus "daba".
  static const char* consonants[] = {"b", "d", "f", "g", "k", "l", "m", "n", "p", "r", "s", "t", "v", "z"};
  static const char* vowels[] = {"a", "e", "i", "o", "u"};
  nlohmann::json list = nlohmann::json::array();
  list.push_back("<unk>");
  for (int id = 1; id < kVocabularySize; ++id) {
    std::string piece = id % 4 == 0 ? "" : "\xE2\x96\x81";
    for (int v = id; v > 0; v /= 70) piece += std::string(consonants[v % 14]) + vowels[(v / 14) % 5];
    list.push_back(piece);
  }
  return list.dump();
}

/// The log-mel front end at 128 bands, each band normalised over the
/// window (zero mean, unit variance), as the recogniser's features are.
/// Without it the random encoder sees the large negative level of every
/// log-mel frame first and gives nearly the same output for every frame.
ModelBuilder preprocessorModel() {
  using platform::ml::format::AttributeValue;
  // Turns an initialiser list into the Attributes type that ModelBuilder ops take.
  const auto attrs = [](std::initializer_list<std::pair<const std::string, AttributeValue>> l) {
    return platform::ml::format::Attributes(l);
  };
  // Signal length may range from 1 to 480000 samples (30 s at 16 kHz); the declared default is
  // 240000.
  ShapeConstraint samples;
  samples.kind = ShapeConstraint::Kind::range;
  samples.sizeRanges = {{1, 1}, {1, 480000}};
  ModelBuilder b("Preprocessor");
  b.input("audio_signal", ArrayDataType::float32, {1, 240000}, samples);
  b.input("audio_length", ArrayDataType::int32, {1});
  // 512-point FFT over 400-sample (25 ms) windows with a 160-sample (10 ms) hop, giving kMelBins
  // bands. "mel_frames" carries the frame count through.
  b.op("log_mel", {"audio_signal", "audio_length"}, {"log_mel", "mel_frames"},
       attrs({{"sampleRate", int64_t{16000}},
              {"nFFT", int64_t{512}},
              {"winLength", int64_t{400}},
              {"hopLength", int64_t{160}},
              {"nMels", int64_t{kMelBins}},
              {"center", true}}));
  // Axis 2 is time in [1, bands, frames], so every statistic below is per band over the whole
  // window.
  const auto overTime = attrs({{"axis", int64_t{2}}, {"keepDims", true}});
  b.op("reduce_mean", {"log_mel"}, {"band_mean"}, overTime);
  b.op("sub", {"log_mel", "band_mean"}, {"centred"});
  b.op("mul", {"centred", "centred"}, {"squared"});
  b.op("reduce_mean", {"squared"}, {"band_variance"}, overTime);
  // Adds 1e-5 to the variance before the square root, so a band that is constant over the window
  // (silence, for example) divides by a small positive number rather than zero.
  b.op("scale", {"band_variance"}, {"band_variance_floor"}, attrs({{"scale", 1.0}, {"bias", 1e-5}}));
  b.op("sqrt", {"band_variance_floor"}, {"band_deviation"});
  b.op("div", {"centred", "band_deviation"}, {"mel"});
  // Only renames the frame count to the output name the encoder expects.
  b.op("identity", {"mel_frames"}, {"mel_length"});
  b.output("mel", ArrayDataType::float32, {1, kMelBins, kMaxMelFrames});
  b.output("mel_length", ArrayDataType::int32, {1});
  b.metadata("fixture", "parakeet-real-size");
  b.metadata("model", "preprocessor");
  return b;
}

}  // namespace

// Counts the same elements the writers add to Program::parameters(), int8 data included and
// quantisation scales excluded. f is the frequency left after three halvings. The terms are the
// subsampling convolutions and output projection, then per block two feed-forwards, attention, the
// convolution module with its four batch-norm vectors, and the output norm.
int64_t encoderParameterCount(int blocks) {
  const int64_t c = kSubsamplingChannels, w = kModelWidth, ff = kFeedForward;
  const int64_t f = kMelBins / 8;
  const int64_t subsampling = (c * 9 + c) + 2 * (c * 9 + c + c * c + c) + (w * c * f + w);
  const int64_t norm = 2 * w;
  const int64_t feedForward = norm + (ff * w + ff) + (w * ff + w);
  const int64_t attention = norm + 4 * (w * w + w);
  const int64_t convolution = norm + (2 * w * w + 2 * w) + (w * kConvKernel + w) + 4 * w + (w * w + w);
  return subsampling + blocks * (2 * feedForward + attention + convolution + norm);
}

// Rejects a block count outside 0...kMaxBlocks before anything is written. The preprocessor comes
// first and takes no random draws. Encoder, decoder and joint then draw from one Random in that
// fixed order, and the vocabulary is written last.
Summary writeModelSet(const fs::path& folder, const Options& options) {
  if (options.blocks < 0 || options.blocks > kMaxBlocks)
    throw std::invalid_argument("the block count must lie in 0..." + std::to_string(kMaxBlocks));
  fs::create_directories(folder);
  writeMlProgram(preprocessorModel(), folder);
  Random random(options.seed);
  Summary s;
  s.encoderParameters = writeEncoder(folder, options, random);
  s.decoderParameters = writeDecoder(folder, random);
  s.jointParameters = writeJoint(folder, random);
  platform::files::writeAtomically(folder / "parakeet_vocab.json", vocabularyJson());
  return s;
}

// Returns nothing for any other command, so the caller can try other handlers. Otherwise it
// accepts exactly "<folder>" or "<folder> --blocks N", with the flag after the folder. The folder
// path goes to standard output and the parameter counts to standard error. Any exception while
// writing ends with exit code 1.
std::optional<int> runCommand(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "parakeet-real-size") return std::nullopt;
  constexpr std::string_view usage = "usage: fixture-models parakeet-real-size <folder> [--blocks N]\n";
  Options options;
  if (args.size() == 4 && args[2] == "--blocks") {
    const auto blocks = platform::numtext::parseInteger(args[3]);
    // Checked here as well so that a bad count gets a usage message instead of the exception
    // writeModelSet would throw.
    if (!blocks || *blocks < 0 || *blocks > kMaxBlocks) {
      return tools::usageError(usage, "fixture-models",
                               "--blocks must be a whole number from 0 to " + std::to_string(kMaxBlocks) + ", not \"" +
                                   args[3] + "\"");
    }
    options.blocks = static_cast<int>(*blocks);
  } else if (args.size() != 2) {
    return tools::usageError(usage);
  }
  try {
    const Summary s = writeModelSet(args[1], options);
    std::cout << args[1] << "\n";
    std::cerr << "parameters: encoder " << s.encoderParameters << " (" << options.blocks << " blocks), decoder "
              << s.decoderParameters << ", joint " << s.jointParameters << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "fixture-models: " << platform::describeException(e) << "\n";
    return 1;
  }
}

}  // namespace fixtures::parakeet::realsize
