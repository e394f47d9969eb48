/*
 * Tests the plain LS-EEND types: metadata decoding from snake_case or field-name keys and encoding
 * back, the key converter, derived sizes, the state's validation, shapes and copy semantics, and
 * the error's message and payload.
 */
#include "Sonavek/Diarizer/LSEEND/LSEENDError.hpp"
#include "Sonavek/Diarizer/LSEEND/LSEENDMetadata.hpp"
#include "Sonavek/Diarizer/LSEEND/LSEENDState.hpp"

#include "Platform/Core/JsonDecoding.hpp"
#include "tools/FixtureModels/LseendFixture.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace sonavek {
namespace {

namespace le = fixtures::lseend;

LSEENDMetadata fixtureMetadata() { return LSEENDMetadata::decode(le::configText(le::Geometry{})); }

TEST(LSEENDMetadata, SnakeCaseAndFieldNamesDecodeAlike) {
  // The second argument chooses snake_case or field-name keys in the fixture config; both decode
  // to the same record, and encode writes field names.
  const auto snake = LSEENDMetadata::decode(le::configText(le::Geometry{}, true));
  const auto plain = LSEENDMetadata::decode(le::configText(le::Geometry{}, false));
  EXPECT_EQ(snake, plain);
  EXPECT_EQ(snake.chunkSize, 5);
  EXPECT_EQ(snake.maxNspks, 5);
  EXPECT_EQ(snake.encNLayers, 1);
  EXPECT_EQ(snake.convKernelSize, 1);
  EXPECT_FLOAT_EQ(snake.frameDurationSeconds, 0.1f);
  // Encoding writes the field names, and reads back the same record.
  const auto text = snake.encode();
  EXPECT_NE(text.find("\"encNLayers\""), std::string::npos);
  EXPECT_EQ(text.find("enc_n_layers"), std::string::npos);
  EXPECT_EQ(LSEENDMetadata::decode(text), snake);
}

TEST(LSEENDMetadata, MissingKeysAndWrongTypesFail) {
  auto text = le::configText(le::Geometry{});
  // Cuts a key and its value up to the following ", ", so it works only for keys that are not
  // last.
  const auto without = [&](const std::string& key) {
    auto t = text;
    const auto at = t.find("\"" + key + "\"");
    const auto comma = t.find(", ", at);
    return t.erase(at, comma - at + 2);
  };
  EXPECT_THROW(LSEENDMetadata::decode(without("conv_delay")), platform::json::DecodingError);
  EXPECT_THROW(LSEENDMetadata::decode("{\"chunk_size\": 5, \"n_mels\": \"forty\"}"), platform::json::DecodingError);
  auto wrong = text;
  // The 12 characters replaced are exactly "n_mels": 40, turning the number into a string.
  wrong.replace(wrong.find("\"n_mels\": 40"), 12, "\"n_mels\": \"40\"");
  EXPECT_THROW(LSEENDMetadata::decode(wrong), platform::json::DecodingError);
  // Input that is not a JSON object, or not JSON at all, throws a platform::Error.
  EXPECT_THROW(LSEENDMetadata::decode("[1, 2]"), platform::Error);
  EXPECT_THROW(LSEENDMetadata::decode("{not json"), platform::Error);
}

// Each inner underscore is dropped and the next letter upper-cased; leading and trailing
// underscores stay and other letters keep their case, so HOP_LENGTH becomes HOPLength.
TEST(LSEENDMetadata, KeysFromSnakeCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"chunk_size", "chunkSize"}, {"n_mels", "nMels"},         {"max_nspks", "maxNspks"},
      {"enc_n_layers", "encNLayers"}, {"conv_kernel_size", "convKernelSize"}, {"chunkSize", "chunkSize"},
      {"subsampling", "subsampling"}, {"_private_key_", "_privateKey_"}, {"HOP_LENGTH", "HOPLength"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lseendKeyFromSnakeCase(in), out) << in;
}

// The table fits melFrames = chunk × subsampling + context + (context − (subsampling − 1)), e.g.
// 50 + 12 + 3 = 65; nFFT is the smallest power of two not below winLength (513 → 1024), and
// headDim is nUnits / nHeads rounded down (10 / 3 → 3).
TEST(LSEENDMetadata, DerivedValues) {
  struct Case {
    int64_t chunkSize, subsampling, contextSize, winLength, nUnits, nHeads;
    int64_t melFrames, nFFT, headDim;
  } cases[] = {
      {5, 10, 12, 200, 4, 2, 65, 256, 2},
      {1, 1, 7, 400, 256, 4, 15, 512, 64},
      {3, 2, 1, 512, 10, 3, 7, 512, 3},
      {2, 4, 3, 513, 8, 8, 11, 1024, 1},
      {1, 1, 0, 1, 1, 1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    LSEENDMetadata m;
    m.chunkSize = c.chunkSize;
    m.subsampling = c.subsampling;
    m.contextSize = c.contextSize;
    m.winLength = c.winLength;
    m.nUnits = c.nUnits;
    m.nHeads = c.nHeads;
    EXPECT_EQ(m.melFrames(), c.melFrames);
    EXPECT_EQ(m.nFFT(), c.nFFT) << c.winLength;
    EXPECT_EQ(m.headDim(), c.headDim);
  }
}

// Every case must make the constructor throw initializationFailed.
TEST(LSEENDState, MetadataThatCannotFormAStateIsRejectedBeforeAllocating) {
  const auto base = fixtureMetadata();
  const std::pair<const char*, void (*)(LSEENDMetadata&)> cases[] = {
      {"zero heads", [](LSEENDMetadata& m) { m.nHeads = 0; }},
      {"negative units", [](LSEENDMetadata& m) { m.nUnits = -4; }},
      {"negative layers", [](LSEENDMetadata& m) { m.decNLayers = -1; }},
      {"negative delay", [](LSEENDMetadata& m) { m.convDelay = -2; }},
      {"overflowing cache",
       [](LSEENDMetadata& m) {
         // The cache size product, about 2^62 × 2^20, overflows int64.
         m.encNLayers = std::numeric_limits<int64_t>::max() / 2;
         m.convKernelSize = 1 << 20;
       }},
      {"overflowing heads",
       [](LSEENDMetadata& m) {
         // With one head, the head dimension is the full 2^40 units.
         m.nUnits = int64_t{1} << 40;
         m.nHeads = 1;
       }},
  };
  for (const auto& [name, change] : cases) {
    auto m = base;
    change(m);
    try {
      LSEENDState state(m);
      ADD_FAILURE() << name;
    } catch (const LSEENDError& e) {
      EXPECT_EQ(e.errorCase(), LSEENDError::Case::initializationFailed) << name;
    }
  }
}

TEST(LSEENDState, ShapesResetAndIndependentCopies) {
  const auto m = fixtureMetadata();
  LSEENDState state(m);
  EXPECT_EQ(state.encRetKv.shape(), (platform::ml::Shape{1, 1, 2, 2, 2}));
  EXPECT_EQ(state.encRetScale.shape(), (platform::ml::Shape{1, 1}));
  EXPECT_EQ(state.encConvCache.shape(), (platform::ml::Shape{1, 1, 1, 4}));
  EXPECT_EQ(state.cnnWindow.shape(), (platform::ml::Shape{1, 4, 4}));
  EXPECT_EQ(state.decRetKv.shape(), (platform::ml::Shape{1, 5, 2, 2, 2}));
  EXPECT_EQ(state.decRetScale.shape(), (platform::ml::Shape{1, 1}));
  // Fills three tensors with 1, 2, 3… so copies and resets show up by value.
  for (auto* a : {&state.encRetKv, &state.cnnWindow, &state.decRetKv})
    for (int64_t i = 0; i < a->count(); ++i) a->setValue(i, static_cast<double>(i + 1));
  state.encRetScale.setValue(0, 7.0);

  // copy() gives independent storage: a later write to the original leaves the copy's value 4 at
  // index 3.
  const LSEENDState copy = state.copy();
  EXPECT_EQ(copy.decRetKv.toFloats(), state.decRetKv.toFloats());
  EXPECT_EQ(copy.encRetScale.value(0), 7.0);
  EXPECT_NE(copy.decRetKv.dataPointer(), state.decRetKv.dataPointer());
  state.decRetKv.setValue(3, -1.0);
  EXPECT_EQ(copy.decRetKv.value(3), 4.0);

  // A shallow copy shares the tensors.
  LSEENDState shared = state;
  shared.cnnWindow.setValue(0, 42.0);
  EXPECT_EQ(state.cnnWindow.value(0), 42.0);

  LSEENDState target(m);
  const auto* before = target.cnnWindow.dataPointer();
  // copy(target) writes values into the target's existing buffers without replacing them.
  copy.copy(target);
  EXPECT_EQ(target.cnnWindow.dataPointer(), before);
  EXPECT_EQ(target.cnnWindow.toFloats(), copy.cnnWindow.toFloats());

  // reset zeros every tensor but keeps the shapes, and leaves the deep copy untouched.
  state.reset();
  for (const auto* a : {&state.encRetKv, &state.encRetScale, &state.encConvCache, &state.cnnWindow, &state.decRetKv,
                        &state.decRetScale})
    for (float v : a->toFloats()) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(state.decRetKv.shape(), (platform::ml::Shape{1, 5, 2, 2, 2}));
  EXPECT_EQ(copy.decRetKv.value(0), 1.0);
}

TEST(LSEENDError, GenericMessageWithThePayloadReachable) {
  // The message is generic, carrying only the type and the case's code, 2 for invalidInputSize and
  // 3 for notInitialized; the detail and case name carry the specifics.
  const auto e = LSEENDError::invalidInputSize("Input size mismatch: new=4 expected=5");
  EXPECT_EQ(e.errorCase(), LSEENDError::Case::invalidInputSize);
  EXPECT_EQ(e.detail(), "Input size mismatch: new=4 expected=5");
  EXPECT_EQ(e.message(), "The operation couldn\u2019t be completed. (Sonavek.LSEENDError error 2.)");
  EXPECT_EQ(e.caseName(), "invalidInputSize");
  const auto n = LSEENDError::notInitialized();
  EXPECT_EQ(n.message(), "The operation couldn\u2019t be completed. (Sonavek.LSEENDError error 3.)");
  EXPECT_TRUE(n.detail().empty());
}

}  // namespace
}  // namespace sonavek
