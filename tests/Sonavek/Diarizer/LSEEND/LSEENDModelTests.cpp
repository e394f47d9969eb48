/*
 * Checks the LS-EEND model wrapper, its per-chunk input and recurrent state, the feature front end
 * and hub loading against a fixture model written once per suite into a uniquely named temporary
 * folder. Model tests load metadata, reject bad configs, and run predictions that update the state
 * tensors in place while skipping warm-up frames. Front-end tests feed LSEENDFeatureProvider audio
 * and check its queue thresholds, 16 kHz conversion, warm-up masks, silence drain, snapshot and
 * rollback, reset, and refusal of metadata it cannot build on. The hub test scripts a fake hub
 * that first leaves the model missing and then supplies it.
 */
#include "Sonavek/Diarizer/LSEEND/LSEENDError.hpp"
#include "Sonavek/Diarizer/LSEEND/LSEENDFeatureProvider.hpp"
#include "Sonavek/Diarizer/LSEEND/LSEENDModel.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/JsonDecoding.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"
#include "tools/FixtureModels/LseendFixture.hpp"
#include "tools/FixtureModels/SpeakersFixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace sonavek {
namespace {

namespace fs = std::filesystem;
namespace le = fixtures::lseend;
namespace ml = platform::ml;

class LSEENDModelTest : public ::testing::Test {
 protected:
  // Here the static model is only the fixture's path; load() builds a new model from it on each
  // call, so each test gets its own model object.
  static void SetUpTestSuite() {
    folder = new fs::path(platform::paths::temporaryDirectory() / ("lseend-model-" + platform::uuidString()));
    model = new fs::path(le::writeModel(*folder));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*folder, ec);
    delete model;
    delete folder;
  }
  static std::shared_ptr<LSEENDModel> load() { return std::make_shared<LSEENDModel>(*model, ml::ComputeUnits::cpuOnly); }
  testkit::LogCapture logs;
  static fs::path* folder;
  static fs::path* model;
};
fs::path* LSEENDModelTest::folder = nullptr;
fs::path* LSEENDModelTest::model = nullptr;

// The fixture's model carries a config that decodes to the same metadata as the fixture's config
// text. The variants give initializationFailed for a missing config and a DecodingError for a
// malformed one, while one keyed by field names decodes to the same metadata.
TEST_F(LSEENDModelTest, LoadsItsMetadataAndRejectsAModelWithout) {
  const auto m = load();
  EXPECT_EQ(m->metadata(), LSEENDMetadata::decode(le::configText(le::Geometry{})));
  EXPECT_EQ(m->metadata().sampleRate, 8000);

  // Variant models go in a separate temporary folder removed at the end, leaving the suite's
  // folder untouched.
  const auto other = platform::paths::temporaryDirectory() / ("lseend-variants-" + platform::uuidString());
  const auto noConfig = le::writeModel(other / "a", *le::variantNamed("no-config"));
  try {
    LSEENDModel bad(noConfig, ml::ComputeUnits::cpuOnly);
    ADD_FAILURE();
  } catch (const LSEENDError& e) {
    EXPECT_EQ(e.errorCase(), LSEENDError::Case::initializationFailed);
    EXPECT_EQ(e.detail(), "No `config` found in model metadata");
  }
  const auto malformed = le::writeModel(other / "b", *le::variantNamed("malformed-config"));
  EXPECT_THROW(LSEENDModel(malformed, ml::ComputeUnits::cpuOnly), platform::json::DecodingError);
  const auto fieldNames = le::writeModel(other / "c", *le::variantNamed("field-names"));
  EXPECT_EQ(LSEENDModel(fieldNames, ml::ComputeUnits::cpuOnly).metadata(), m->metadata());
  std::error_code ec;
  fs::remove_all(other, ec);
}

// writeModel puts the fixture at the path that the hub load searches under the given folder, as
// the last check shows, so the load finds it without logging a download.
TEST_F(LSEENDModelTest, HubLoadFindsAPresentModelWithoutDownloading) {
  // The fixture is written where the hub load looks: no download, no log line.
  const auto loaded = LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::defaultVariant,
                                                      ModelNames::LSEEND::defaultStep, *folder);
  EXPECT_EQ(loaded->metadata().chunkSize, 5);
  EXPECT_TRUE(logs.infos("LS-EEND Model").empty());
  EXPECT_EQ(model->lexically_relative(*folder).generic_string(),
            "ls-eend/dih3/optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc");
}

TEST_F(LSEENDModelTest, InputNamesValuesAndLoading) {
  const auto m = load();
  // The input covers all eight model inputs; featureValue gives nothing for output names such as
  // probs or enc_kv_new, and enc_kv is the state's own array rather than a copy.
  LSEENDInput input(m->metadata());
  EXPECT_EQ(input.featureNames(), (std::set<std::string>{"features", "enc_kv", "enc_scale", "enc_conv_cache",
                                                         "cnn_window", "dec_kv", "dec_scale", "valid_mask"}));
  for (const auto& name : input.featureNames()) EXPECT_TRUE(input.featureValue(name).has_value()) << name;
  EXPECT_FALSE(input.featureValue("probs").has_value());
  EXPECT_FALSE(input.featureValue("enc_kv_new").has_value());
  EXPECT_TRUE(input.featureValue("enc_kv")->multiArrayValue()->isSameArray(input.state().encRetKv));
  EXPECT_EQ(input.predictionOptions().outputBackings.size(), 7u);

  // 65 mel frames per chunk, from 5 × 10 + 12 + 3, times 40 mels.
  const std::vector<float> features(size_t(65 * 40), 0.5f);
  try {
    // A mask of 4 entries against a chunk of 5 is rejected with both sizes in the detail, and no
    // features are loaded, so the first mel value is still zero.
    input.loadInputs(features, {1, 1, 1, 1});
    ADD_FAILURE();
  } catch (const LSEENDError& e) {
    EXPECT_EQ(e.errorCase(), LSEENDError::Case::invalidInputSize);
    EXPECT_EQ(e.detail(), "Input size mismatch: new=4 expected=5");
  }
  EXPECT_EQ(input.melFeatures().value(0), 0.0);
  // Leading mask entries of 0 and −0 both count as warm-up, giving 2; an explicit count such as
  // the 4 below overrides the mask.
  input.loadInputs(features, {0, -0.0f, 1, 1, 1});
  EXPECT_EQ(input.warmupFrames, 2);
  EXPECT_EQ(input.melFeatures().value(7), 0.5);
  input.loadInputs(features, {1, 1, 1, 1, 1}, 4);
  EXPECT_EQ(input.warmupFrames, 4);
  // A features mismatch leaves the new mask in place.
  EXPECT_THROW(input.loadInputs(std::vector<float>(10), {0, 0, 0, 1, 1}), LSEENDError);
  EXPECT_EQ(input.decoderMask().value(0), 0.0);
}

TEST_F(LSEENDModelTest, PredictionsWriteTheStateInPlaceAndSkipWarmUp) {
  const auto m = load();
  LSEENDInput input(m->metadata());
  const std::vector<float> features(size_t(65 * 40), 0.0f);
  // A warm-up of 5 covers the whole chunk.
  input.loadInputs(features, {1, 1, 1, 1, 1}, 5);
  const auto* stateBuffer = input.state().encRetScale.dataPointer();
  // A whole chunk of warm-up returns nothing while the state advances.
  EXPECT_TRUE(m->predict(input).empty());
  // With this fixture one chunk advances the encoder scale by 50, chunk × subsampling, and the
  // decoder scale by 5, the chunk size; the unchanged buffer pointer shows the state was written
  // in place.
  EXPECT_EQ(input.state().encRetScale.value(0), 50.0);
  EXPECT_EQ(input.state().decRetScale.value(0), 5.0);
  EXPECT_EQ(input.state().encRetScale.dataPointer(), stateBuffer);

  input.warmupFrames = 2;
  const auto probs = m->predict(input);
  // With 2 warm-up frames only 3 of the 5 frames are returned, each with 4 speaker probabilities.
  EXPECT_EQ(probs.size(), 3u * 4);
  EXPECT_EQ(input.state().encRetScale.value(0), 100.0);

  // A replaced state is the one the next prediction reads and writes.
  const LSEENDState old = input.state();
  LSEENDState replacement(m->metadata());
  replacement.encRetScale.setValue(0, 1000.0);
  // setState makes the input read and write the replacement's tensors: its scale goes from 1000 to
  // 1050, and resetState then zeros them.
  input.setState(replacement);
  input.warmupFrames = 0;
  EXPECT_EQ(m->predict(input).size(), 5u * 4);
  EXPECT_EQ(replacement.encRetScale.value(0), 1050.0);
  EXPECT_EQ(old.encRetScale.value(0), 100.0);
  input.resetState();
  EXPECT_EQ(replacement.encRetScale.value(0), 0.0);
}

// Front end -----------------------------------------------------------------

class LSEENDFrontEndTest : public LSEENDModelTest {
 protected:
  static LSEENDMetadata metadata() { return LSEENDMetadata::decode(le::configText(le::Geometry{})); }
  // chunk 5 × 10 × 80 samples; audio context 128 + 48, feature context 12 + 3.
  static constexpr int64_t chunkSamples = 4000;
};

// A new provider starts with 128 zero samples of left audio context and 12 frames × 40 mels of
// feature context.
TEST_F(LSEENDFrontEndTest, ThresholdsOfTheFirstFeaturesAndChunks) {
  LSEENDFeatureProvider p(metadata());
  EXPECT_EQ(p.readyChunks(), 0);
  EXPECT_EQ(p.audioQueue().count(), 128);  // left context zeros
  EXPECT_EQ(p.melQueue().count(), 12 * 40);
  // The first feature frame needs chunk × subsampling × hop + nFFT/2 − hop samples.
  const int64_t first = chunkSamples + 128 - 80;
  p.enqueueAudio(std::vector<float>(size_t(first - 1), 0.1f), std::nullopt, true);
  // With nFFT 256 the threshold is 4000 + 128 − 80 = 4048 samples; one short computes no frames,
  // and the last sample releases a whole chunk's 50 frames (5 × 10) at once.
  EXPECT_EQ(p.cmnCount(), 0);
  p.enqueueAudio(std::vector<float>(1, 0.1f), std::nullopt, true);
  EXPECT_EQ(p.cmnCount(), 50);
  EXPECT_EQ(p.readyChunks(), 0);  // the feature window also needs its right context
  // Another chunk of 4000 samples brings the count to 100, enough to make the first chunk ready.
  p.enqueueAudio(std::vector<float>(size_t(chunkSamples), 0.1f), std::nullopt, true);
  EXPECT_EQ(p.cmnCount(), 100);
  EXPECT_EQ(p.readyChunks(), 1);
}

TEST_F(LSEENDFrontEndTest, EmptyAndUnconvertedEnqueues) {
  LSEENDFeatureProvider p(metadata());
  const auto before = p.audioQueue();
  // Empty input changes nothing, whatever its rate or flag.
  p.enqueueAudio({}, 48000.0, true);
  p.enqueueAudio({}, std::nullopt, false);
  EXPECT_EQ(p.audioQueue(), before);
  const std::vector<float> samples = {0.1f, -0.2f, 0.3f};
  // At 8000 Hz, or with no rate given, samples are appended unchanged right after the 128 context
  // zeros.
  p.enqueueAudio(samples, 8000.0, false);
  p.enqueueAudio(samples, std::nullopt, false);
  auto q = p.audioQueue();
  ASSERT_EQ(q.count(), 128 + 6);
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), q.buffer.begin() + 128));
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), q.buffer.begin() + 131));
  // 16 kHz is converted to the model's 8 kHz.
  p.enqueueAudio(std::vector<float>(1600, 0.0f), 16000.0, false);
  // 1600 samples at 16 kHz become 800.
  EXPECT_EQ(p.audioQueue().count(), 128 + 6 + 800);
}

TEST_F(LSEENDFrontEndTest, WarmUpOfTheFirstChunkAndDrain) {
  LSEENDFeatureProvider p(metadata());
  const auto audio = fixtures::speakers::renderTurns({{1, 0.1, 1.9}});
  p.enqueueAudio(audio, 16000.0, true);
  // The first chunk's mask zeros its 2 warm-up frames; later chunks are all ones, and every chunk
  // comes back in the same input object.
  LSEENDInput* first = p.emitNextChunk();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->warmupFrames, 2);
  EXPECT_EQ(first->decoderMask().toFloats(), (std::vector<float>{0, 0, 1, 1, 1}));
  LSEENDInput* second = p.emitNextChunk();
  ASSERT_EQ(second, first);  // one input object for every chunk
  EXPECT_EQ(second->warmupFrames, 0);
  EXPECT_EQ(second->decoderMask().toFloats(), (std::vector<float>(5, 1.0f)));

  p.enqueueAudio(std::vector<float>(1234, 0.05f), std::nullopt, false);
  // Draining without finalising pads only up to a chunk boundary, leaving whole chunks past the
  // head and context; draining with true computes more frames and leaves just the context behind
  // the head.
  p.drainRightContextWithSilence(false);
  const auto q = p.audioQueue();
  EXPECT_EQ((q.count() - q.head - q.contextFloats) % q.chunkFloats, 0);
  const int64_t count = p.cmnCount();
  p.drainRightContextWithSilence(true);
  EXPECT_GT(p.cmnCount(), count);
  const auto q2 = p.audioQueue();
  EXPECT_EQ(q2.count() - q2.head, q2.contextFloats);
}

TEST_F(LSEENDFrontEndTest, RollbackRestoresQueuesMeanMaskAndModelState) {
  const auto m = load();
  const auto audio = fixtures::speakers::renderTurns({{0, 0.2, 1.2}, {2, 1.4, 2.4}});
  // 16000 samples at 16 kHz is the first second; rollback to the snapshot taken after it must undo
  // what the rest did to the mean, count, queues and mask end.
  const std::vector<float> head(audio.begin(), audio.begin() + 16000);
  const std::vector<float> tail(audio.begin() + 16000, audio.end());
  const auto runAll = [&](LSEENDFeatureProvider& p) {
    std::vector<float> out;
    while (LSEENDInput* input = p.emitNextChunk()) {
      const auto probs = m->predict(*input);
      out.insert(out.end(), probs.begin(), probs.end());
    }
    return out;
  };

  for (bool keepingState : {false, true}) {
    LSEENDFeatureProvider p(m->metadata());
    p.enqueueAudio(head, 16000.0, true);
    runAll(p);
    const auto snapshot = p.takeSnapshot();
    const auto mean = p.cmnMean();
    const auto melQueue = p.melQueue();
    const auto audioQueue = p.audioQueue();
    const int64_t maskEnd = p.decoderMaskEnd();
    const auto stateBefore = p.input().state().encRetScale.value(0);

    p.enqueueAudio(tail, 16000.0, true);
    runAll(p);
    ASSERT_NE(p.cmnCount(), snapshot.cmnCount);
    p.rollback(snapshot, keepingState);
    EXPECT_EQ(p.cmnMean(), mean);
    EXPECT_EQ(p.cmnCount(), snapshot.cmnCount);
    EXPECT_EQ(p.melQueue(), melQueue);
    EXPECT_EQ(p.audioQueue(), audioQueue);
    EXPECT_EQ(p.decoderMaskEnd(), maskEnd);
    // Keeping state leaves the model state advanced past the snapshot.
    if (keepingState) {
      EXPECT_GT(p.input().state().encRetScale.value(0), stateBefore);
      continue;
    }
    EXPECT_EQ(p.input().state().encRetScale.value(0), stateBefore);
    // The next chunks equal those of a stream that never saw the rolled-back audio.
    const std::vector<float> other(audio.size() - 16000, 0.0f);
    p.enqueueAudio(other, 16000.0, true);
    LSEENDFeatureProvider fresh(m->metadata());
    fresh.enqueueAudio(head, 16000.0, true);
    runAll(fresh);
    fresh.enqueueAudio(other, 16000.0, true);
    const auto expected = runAll(fresh);
    ASSERT_FALSE(expected.empty());
    // Matching a fresh stream here shows the rollback restored every piece of state that the front
    // end and model read.
    EXPECT_EQ(runAll(p), expected);
    // The snapshot kept its own state: rolling back again still works.
    p.rollback(snapshot, false);
    EXPECT_EQ(p.input().state().encRetScale.value(0), stateBefore);
  }
}

// reset clears the running mean's count, the mask end and the model state, so a later stream
// computes the same mean and mel queue as a fresh provider.
TEST_F(LSEENDFrontEndTest, RunningMeanRestartsAfterReset) {
  const auto audio = fixtures::speakers::renderTurns({{3, 0.0, 1.5}});
  LSEENDFeatureProvider p(metadata());
  p.enqueueAudio(std::vector<float>(8000, 0.2f), std::nullopt, true);
  p.reset();
  EXPECT_EQ(p.cmnCount(), 0);
  EXPECT_EQ(p.decoderMaskEnd(), 0);
  EXPECT_EQ(p.input().state().encRetScale.value(0), 0.0);
  p.enqueueAudio(audio, 16000.0, true);
  LSEENDFeatureProvider fresh(metadata());
  fresh.enqueueAudio(audio, 16000.0, true);
  EXPECT_EQ(p.cmnMean(), fresh.cmnMean());
  EXPECT_EQ(p.cmnCount(), fresh.cmnCount());
  EXPECT_EQ(p.melQueue(), fresh.melQueue());
}

TEST_F(LSEENDFrontEndTest, MetadataThatCannotFormAFrontEndIsRejected) {
  // Each change breaks one rule: a context of 8 is below subsampling − 1 = 9, a hop of 200 exceeds
  // nFFT/2 = 128, and a zero sample rate, a negative context or zero heads leave nothing to build
  // on.
  const std::pair<const char*, void (*)(LSEENDMetadata&)> cases[] = {
      {"feature context below subsampling − 1", [](LSEENDMetadata& m) { m.contextSize = 8; }},
      {"negative context", [](LSEENDMetadata& m) { m.contextSize = -1; }},
      {"hop beyond half the FFT", [](LSEENDMetadata& m) { m.hopLength = 200; }},
      {"no sample rate", [](LSEENDMetadata& m) { m.sampleRate = 0; }},
      {"zero heads", [](LSEENDMetadata& m) { m.nHeads = 0; }},
  };
  for (const auto& [name, change] : cases) {
    auto m = metadata();
    change(m);
    EXPECT_THROW(LSEENDFeatureProvider p(m), LSEENDError) << name;
  }
}

}  // namespace
}  // namespace sonavek

namespace sonavek {
namespace {

class LSEENDHubTest : public testkit::HubTest {};

// An empty JSON listing under the step's folder lets the download finish with no model, so the
// load fails naming both the local path and the hub path, after one info line announcing the
// download.
TEST_F(LSEENDHubTest, DownloadsTheStepModelOrNamesBothPathsWhenItStaysMissing) {
  const auto fixture = le::writeModel(root / "fixture");
  const std::string relative = "optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc";
  const auto repo = ModelNames::LSEEND::repo(ModelNames::LSEEND::Variant::dihard3);
  const auto modelPath = root / "cache" / folderName(repo) / relative;

  // Nothing under the step's folder: the download ends with the model still missing.
  hub.addFile(remotePath(repo), "optimized/dih3/README.md", std::string("LS-EEND"));
  testsupport::FakeHub::Reply empty;
  empty.status = 200;
  empty.body = "[]";
  empty.contentType = "application/json";
  hub.scriptListing(remotePath(repo), relative, {empty});
  try {
    LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::dihard3, ModelNames::LSEEND::StepSize::step100ms,
                                     root / "cache");
    ADD_FAILURE();
  } catch (const LSEENDError& e) {
    EXPECT_EQ(e.errorCase(), LSEENDError::Case::initializationFailed);
    EXPECT_EQ(e.detail(), "HF download completed but mlmodelc missing at " + modelPath.string() +
                              ". Expected HF path: " + relative);
  }
  EXPECT_EQ(logs.infos("LS-EEND Model"),
            std::vector<std::string>{"Models not found in cache at " + modelPath.string() + "; downloading " +
                                     relative + "\u2026"});

  // Once the folder exists on the fake hub, the same load downloads it, reports progress and reads
  // the fixture's chunk size.
  hub.addFolder(remotePath(repo), relative + "/", fixture.string());
  int reports = 0;
  const auto model = LSEENDModel::loadFromHuggingFace(
      ModelNames::LSEEND::Variant::dihard3, ModelNames::LSEEND::StepSize::step100ms, root / "cache",
      platform::ml::ComputeUnits::cpuOnly, [&](const DownloadProgress&) { ++reports; });
  EXPECT_TRUE(fs::exists(modelPath));
  EXPECT_GT(reports, 0);
  EXPECT_EQ(model->metadata().chunkSize, 5);
}

}  // namespace
}  // namespace sonavek
