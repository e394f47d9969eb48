/*
 * Checks how dictation payloads are built and judged: parsing tool output and JSON objects into
 * DictationPayload, lifting risk fields into the quality map, glossary and sign-off cleanup, the
 * no-speech and word-count rules, English stream acceptance, and audio signal metrics read back
 * from WAV files. Most tests are table-driven and loop over cases under SCOPED_TRACE, so a failure
 * names its input. Payload tests pass the empty noFixes list unless a phrase fix is under test.
 * File-based tests use a DictationRig only for its temporary root, which the rig deletes when it
 * goes out of scope.
 */
#include "DictationFixtures.hpp"
#include "Platform/Audio/AudioFile.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

using namespace parlowen;
using parlowen::testing::DictationRig;

namespace {

// An empty approved phrase-fix list, passed wherever a test must not see any glossary rewrite.
const std::vector<ApprovedPhraseFixEntry> noFixes;

// Dereferences without a check, so the JSON given must be an object; looseObjectFromJSON gives
// nothing for a top-level list, as the last test shows.
LooseObject objectOf(const std::string& json) { return *looseObjectFromJSON(platform::json::parse(json)); }

/// Writes float32 WAV frames (interleaved) at `rate`.
void writeWav(const std::filesystem::path& path, double rate, uint32_t channels, const std::vector<float>& samples) {
  platform::audio::AudioFileWriter writer(path, platform::audio::AudioFileType::wav,
                                          platform::audio::AudioFileEncoding::float32, rate, channels);
  // The frame count is the sample count divided by channels, so 32000 interleaved stereo floats
  // write 16000 frames. An empty vector writes no frames and leaves a header-only file.
  if (!samples.empty()) writer.write(samples.data(), samples.size() / channels);
  // Closed before the test reads the file back.
  writer.close();
}

}  // namespace

// parsePayload is expected to take the span from the first '{' to the last '}' and parse it as one
// object. Input with no braces, reversed braces, or a span that is not one valid object gives no
// payload.
TEST(DictationPayload, ToolOutputParsing) {
  struct Case {
    const char* output;
    std::optional<std::string> text;
  };
  // The list case passes because the brace span leaves the outer brackets out. An empty object
  // still yields a payload, with empty text.
  for (const Case& c : std::vector<Case>{
           {"loading model...\n{\"text\": \"hi\"}\ndone in 0.4 s\n", "hi"},
           {"} before {", std::nullopt},
           {"no braces at all", std::nullopt},
           {"", std::nullopt},
           {"log {not: json} log", std::nullopt},
           {"{\"text\": \"a\"} and {\"text\": \"b\"}", std::nullopt},  // first { to last } is not one object
           {"[{\"text\": \"inside\"}]", "inside"},
           {"{}", ""},
       }) {
    SCOPED_TRACE(c.output);
    const auto payload = parsePayload(c.output, noFixes);
    // Presence is compared first; the text is compared only when both sides expect a payload.
    EXPECT_EQ(payload.has_value(), c.text.has_value());
    if (payload && c.text) {
      EXPECT_EQ(payload->text, *c.text);
    }
  }
}

// A field is read only when its JSON value has the expected kind. A wrongly typed value is
// dropped, so the second object and an empty object both give a default payload.
TEST(DictationPayload, FieldsAndWronglyTypedValues) {
  const auto full = payloadFromJSON(objectOf(R"({"raw_text": "raw", "text": "hello", "engine": "parakeet",
      "processor": "english-stream", "fallback_reason": "none", "seconds": 2, "route": "stream",
      "safe_update": true, "quality": {"busy": false, "pending_count": 0}})"),
                                    noFixes);
  EXPECT_EQ(full.rawText, "raw");
  EXPECT_EQ(full.text, "hello");
  EXPECT_EQ(full.engine, "parakeet");
  EXPECT_EQ(full.processor, "english-stream");
  EXPECT_EQ(full.fallbackReason, "none");
  EXPECT_DOUBLE_EQ(full.seconds, 2);
  EXPECT_EQ(full.route, "stream");
  EXPECT_TRUE(full.safeUpdate);
  // Quality keeps JSON integers as int64_t and Booleans as bool.
  EXPECT_EQ(full.quality, (LooseObject{{"busy", false}, {"pending_count", int64_t{0}}}));

  // Every value here has the wrong kind for its key, e.g. seconds as the string "12" and
  // safe_update as the string "true".
  const auto wrong = payloadFromJSON(objectOf(R"({"raw_text": 1, "text": ["x"], "engine": null, "processor": 3,
      "seconds": "12", "safe_update": "true", "route": false, "quality": "good"})"),
                                     noFixes);
  EXPECT_EQ(wrong, DictationPayload{});
  EXPECT_EQ(payloadFromJSON(LooseObject{}, noFixes), DictationPayload{});
}

// A top-level risk is lifted into quality only when it is a Boolean. Reason fields are lifted as
// lists or objects, but a string risk_reasons is not. A key already present in quality is never
// overwritten, so quality's own risk false beats a top-level true.
TEST(DictationPayload, RiskLiftingNeverReplacesTheQualityMapsKeys) {
  struct Case {
    const char* json;
    LooseObject quality;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"risk": true, "quality": {"degenerate": false}})", {{"degenerate", false}, {"risk", true}}},
           {R"({"risk": true, "quality": {"risk": false}})", {{"risk", false}}},
           {R"({"risk": "high"})", {}},
           {R"({"risk": 1})", {}},
           {R"({"risk_reasons": ["short", 2], "reject_reasons": {"a": null}})",
            {{"risk_reasons", LooseList{"short", int64_t{2}}}, {"reject_reasons", LooseObject{{"a", nullptr}}}}},
           {R"({"risk_reasons": "x", "quality": {"risk_reasons": []}})", {{"risk_reasons", LooseList{}}}},
       }) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(payloadFromJSON(objectOf(c.json), noFixes).quality, c.quality);
  }
}

// When a phrase fix or the sanitizer changes the text, processor becomes "glossary" and quality
// records which steps changed it. Here the double space is collapsed and kestro is fixed, and the
// given glossary_changed false is overwritten with true.
TEST(DictationPayload, CleanUpMarksWhatChanged) {
  const std::vector<ApprovedPhraseFixEntry> fixes{{"kestro", "Kestrow"}};
  const auto fixed = payloadFromJSON(
      objectOf(R"({"text": "ask  kestro now", "processor": "server", "quality": {"glossary_changed": false}})"), fixes);
  EXPECT_EQ(fixed.text, "ask Kestrow now");
  EXPECT_EQ(fixed.processor, "glossary");
  EXPECT_EQ(fixed.quality, (LooseObject{{"glossary_changed", true},
                                         {"glossary_processor", "approved_phrase_fixes"},
                                         {"transcript_sanitizer_changed", true}}));

  // A trailing sign-off sentence is cut off and kept in trailing_signoff_text without its period.
  const auto signoff = payloadFromJSON(objectOf(R"({"text": "We will ship the new build to everyone today. Thanks for watching."})"), noFixes);
  EXPECT_EQ(signoff.text, "We will ship the new build to everyone today.");
  EXPECT_EQ(signoff.quality.at("trailing_signoff_stripped"), LooseValue(true));
  EXPECT_EQ(signoff.quality.at("trailing_signoff_text"), LooseValue("Thanks for watching"));
  EXPECT_EQ(signoff.quality.at("transcript_sanitizer_changed"), LooseValue(true));

  // With nothing to change, the processor stays as given and no quality keys are added.
  const auto clean = payloadFromJSON(objectOf(R"({"text": "all clean", "processor": "server"})"), fixes);
  EXPECT_EQ(clean.processor, "server");
  EXPECT_TRUE(clean.quality.empty());
}

// Server transcripts go through the same phrase fixes. The text is rewritten while rawText is
// kept. Typed JSON quality values are converted to loose ones, and glossary_changed is added
// beside them.
TEST(DictationPayload, FromServerTranscript) {
  LocalWhisperServerTranscript transcript;
  transcript.text = "say kestro";
  transcript.rawText = "say kestro.";
  transcript.engine = "whisper";
  transcript.processor = "none";
  transcript.fallbackReason = "truncated";
  transcript.route = "whisper-server";
  transcript.seconds = 1.25;
  transcript.quality = {{"score", JSONValue::double_(0.5)}, {"flag", JSONValue::bool_(true)},
                        {"note", JSONValue::string("n")}};
  const auto payload = payloadFromTranscript(transcript, {{"kestro", "Kestrow"}});
  EXPECT_EQ(payload.rawText, "say kestro.");
  EXPECT_EQ(payload.text, "say Kestrow");
  EXPECT_EQ(payload.processor, "glossary");
  EXPECT_EQ(payload.engine, "whisper");
  EXPECT_EQ(payload.fallbackReason, "truncated");
  EXPECT_EQ(payload.route, "whisper-server");
  EXPECT_DOUBLE_EQ(payload.seconds, 1.25);
  // safeUpdate is expected to stay false for a payload built from a server transcript.
  EXPECT_FALSE(payload.safeUpdate);
  EXPECT_EQ(payload.quality.at("score"), LooseValue(0.5));
  EXPECT_EQ(payload.quality.at("flag"), LooseValue(true));
  EXPECT_EQ(payload.quality.at("note"), LooseValue("n"));
  EXPECT_EQ(payload.quality.at("glossary_changed"), LooseValue(true));
}

// The delegate's own parse methods apply its phraseFixes field, which is set here after make().
TEST(DictationPayload, DelegateReadsTheApprovedFixes) {
  DictationRig rig;
  const auto d = rig.make();
  d->phraseFixes = {{"kestro", "Kestrow"}};
  EXPECT_EQ(d->parsePayload("{\"text\": \"kestro\"}")->text, "Kestrow");
  EXPECT_EQ(d->payloadFromJSON(LooseObject{{"text", "kestro"}})->processor, "glossary");
  EXPECT_FALSE(d->parsePayload("nothing"));
}

// Blank or whitespace-only text counts as no speech. So does a whole text that is one known
// marker, whatever its case, wrapping brackets or dashes, trailing period or inner spacing. A
// marker with other words, punctuation alone, or an empty bracket pair counts as speech.
TEST(DictationPayload, NoSpeechText) {
  struct Case {
    const char* text;
    bool noSpeech;
  };
  for (const Case& c : std::vector<Case>{
           {"[BLANK_AUDIO]", true},   {"(Music)", true},       {" <|NoSpeech|> ", true},
           {"no   speech", true},     {"Silence.", true},      {"- noise -", true},
           {"\n  \t", true},          {"", true},              {"No speech detected", true},
           {"...", false},            {"[ ]", false},          {"hello", false},
           {"music video", false},    {"<|nospeech|> hi", false}, {"[blank] [audio]", false},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isNoSpeechText(c.text), c.noSpeech);
  }
}

// A payload is no speech when its text is blank, when quality's blank_or_no_speech is the Boolean
// true, or when rawText is a no-speech marker even though text is not.
TEST(DictationPayload, NoSpeechPayload) {
  DictationPayload p;
  EXPECT_TRUE(isNoSpeechPayload(p));
  p.text = "   ";
  EXPECT_TRUE(isNoSpeechPayload(p));
  p.text = "real words";
  p.rawText = "real words";
  EXPECT_FALSE(isNoSpeechPayload(p));
  p.quality["blank_or_no_speech"] = "true";  // a text is not a Boolean
  EXPECT_FALSE(isNoSpeechPayload(p));
  p.quality["blank_or_no_speech"] = true;
  EXPECT_TRUE(isNoSpeechPayload(p));
  p.quality.clear();
  p.rawText = "[BLANK_AUDIO]";
  EXPECT_TRUE(isNoSpeechPayload(p));
}

// Words are runs of letters, digits and combining marks. An apostrophe or a decimal point splits a
// word, so "don't stop" is 3 and "3.5 kg" is 3. An unbroken run of Han characters counts as one
// word.
TEST(DictationPayload, WordCount) {
  struct Case {
    const char* text;
    int64_t words;
  };
  for (const Case& c : std::vector<Case>{
           {"don't stop", 3},
           {"3.5 kg", 3},
           {"--", 0},
           {"", 0},
           {"h\u00e9llo w\u00f6rld", 2},
           {"cafe\u0301 au lait", 3},  // a combining accent stays in its word
           {"\u0928\u092e\u0938\u094d\u0924\u0947 \u0926\u0941\u0928\u093f\u092f\u093e", 2},
           {"one,two;three", 3},
           {"\u4f60\u597d", 1},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wordCount(c.text), c.words);
  }
}

// Only integers and finite doubles within int64_t range convert. Doubles truncate toward zero, so
// 2.9 gives 2 and -2.9 gives -2. NaN, ±1e19, infinity, a Boolean, a string, null and a null
// pointer all give nothing.
TEST(DictationPayload, QualityInt) {
  const LooseValue values[] = {int64_t{5}, 2.9, -2.9, std::nan(""), 1e19, -1e19, true, "3", nullptr,
                               std::numeric_limits<double>::infinity()};
  const std::optional<int64_t> expected[] = {5, 2, -2, std::nullopt, std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  for (size_t i = 0; i < std::size(values); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(qualityInt(&values[i]), expected[i]);
  }
  EXPECT_EQ(qualityInt(nullptr), std::nullopt);
}

// The stream payload is used only when processor is exactly "english-stream" and safeUpdate is
// true. The text must also be speech with at least one word, and quality must not show the stream
// busy, incomplete or with pending chunks.
TEST(DictationPayload, EnglishStreamAcceptance) {
  struct Case {
    const char* name;
    std::string processor;
    bool safeUpdate;
    std::string text;
    LooseObject quality;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", "english-stream", true, "hello", {}, true},
           {"complete and idle", "english-stream", true, "hello",
            {{"english_stream_complete", true}, {"pending_count", int64_t{0}}, {"busy", false}}, true},
           {"pending chunks", "english-stream", true, "hello", {{"pending_count", int64_t{2}}}, false},
           {"pending as a double", "english-stream", true, "hello", {{"pending_count", 1.0}}, false},
           {"busy", "english-stream", true, "hello", {{"busy", true}}, false},
           {"incomplete", "english-stream", true, "hello", {{"english_stream_complete", false}}, false},
           {"processor case differs", "English-Stream", true, "hello", {}, false},
           {"not vouched", "english-stream", false, "hello", {}, false},
           {"no speech", "english-stream", true, "[BLANK_AUDIO]", {}, false},
           {"no words", "english-stream", true, "--", {}, false},
       }) {
    SCOPED_TRACE(c.name);
    DictationPayload p;
    p.processor = c.processor;
    p.safeUpdate = c.safeUpdate;
    p.text = c.text;
    // rawText matches text, so the no-speech check cannot pass on one and fail on the other.
    p.rawText = c.text;
    p.quality = c.quality;
    EXPECT_EQ(shouldUseEnglishStreamPayload(p), c.accepted);
  }
}

// Counts directory entries whose extension is .wav in any case, including hidden files and
// folders; a missing folder counts 0.
TEST(DictationPayload, StreamChunkCount) {
  DictationRig rig;
  const auto folder = rig.root / "chunks";
  // A folder named sub.wav, to show that folders are counted too.
  std::filesystem::create_directories(folder / "sub.wav");
  for (const char* name : {"chunk-001.WAV", "chunk-002.wav", "notes.txt", ".hidden.wav"}) {
    std::ofstream(folder / name) << "x";
  }
  EXPECT_EQ(streamChunkCount(folder), 4);  // every entry named .wav, hidden and folders included
  EXPECT_EQ(streamChunkCount(rig.root / "missing"), 0);
}

TEST(DictationPayload, SignalMetricsOfHeaderOnlyAndShortClips) {
  DictationRig rig;
  const auto empty = rig.root / "empty.wav";
  writeWav(empty, 16000, 1, {});
  const auto silent = audioSignalMetrics(empty);
  ASSERT_TRUE(silent);
  // A clip with no frames gives zero duration, peak and RMS, and counts as wholly silent.
  EXPECT_EQ(*silent, (AudioSignalMetrics{0, 0, 0, 1.0}));
  EXPECT_TRUE(std::get<bool>(silent->fields().at("audio_probably_silent")));

  // 0.25 s at 16 kHz: two full windows of 1600 frames and a partial one of 800.
  std::vector<float> samples(4000, 0.0f);
  std::fill(samples.begin(), samples.begin() + 1600, 0.5f);
  // The partial last window at 0.01 is not counted as silent, and it counts as a whole window in
  // the ratio's denominator.
  std::fill(samples.begin() + 3200, samples.end(), 0.01f);
  const auto shortClip = rig.root / "short.wav";
  writeWav(shortClip, 16000, 1, samples);
  const auto m = audioSignalMetrics(shortClip);
  ASSERT_TRUE(m);
  EXPECT_DOUBLE_EQ(m->durationSeconds, 0.25);
  EXPECT_NEAR(m->peak, 0.5, 1e-7);
  // The first window is all 0.5, so its RMS equals the peak.
  EXPECT_NEAR(m->rmsMax, 0.5, 1e-7);
  EXPECT_NEAR(m->silentWindowRatio, 1.0 / 3.0, 1e-12);  // only the middle window is silent
}

TEST(DictationPayload, SignalMetricsWindowsRunAcrossBufferReadsAndChannelsAreAveraged) {
  DictationRig rig;
  // Stereo, 1 s at 16 kHz: opposite channels cancel, except frames 4000-4199,
  // which straddle the first 4096-frame read inside the third window.
  std::vector<float> samples(16000 * 2);
  for (size_t f = 0; f < 16000; ++f) {
    const bool loud = f >= 4000 && f < 4200;
    // Channels are averaged per frame, so 0.3 and -0.3 give 0 while the loud frames give 0.4.
    samples[2 * f] = loud ? 0.4f : 0.3f;
    samples[2 * f + 1] = loud ? 0.4f : -0.3f;
  }
  const auto clip = rig.root / "stereo.wav";
  writeWav(clip, 16000, 2, samples);
  const auto m = audioSignalMetrics(clip);
  ASSERT_TRUE(m);
  EXPECT_NEAR(m->peak, 0.4, 1e-6);
  // The loud window holds 200 frames at 0.4 among 1600, so its RMS is sqrt(32 / 1600), about
  // 0.141. This holds only if the window's sum carries across the 4096-frame read boundary.
  EXPECT_NEAR(m->rmsMax, std::sqrt(200 * 0.16 / 1600.0), 1e-6);
  EXPECT_NEAR(m->silentWindowRatio, 0.9, 1e-12);  // 9 of 10 windows
  EXPECT_DOUBLE_EQ(m->durationSeconds, 1.0);

  // A file that is not audio and a missing file both give no metrics.
  std::ofstream(rig.root / "text.wav") << "not audio";
  EXPECT_FALSE(audioSignalMetrics(rig.root / "text.wav"));
  EXPECT_FALSE(audioSignalMetrics(rig.root / "missing.wav"));
}

TEST(DictationPayload, QualityConversionsAndMetricMerge) {
  const JSONValueMap typed{{"a", JSONValue::string("x")}, {"b", JSONValue::double_(2)}, {"c", JSONValue::bool_(false)}};
  // Numbers from typed JSON become doubles in the loose object.
  EXPECT_EQ(jsonQualityToAny(typed), (LooseObject{{"a", "x"}, {"b", 2.0}, {"c", false}}));

  const AudioSignalMetrics metrics{1.23456, 0.5, 0.25, 0.96};
  LooseObject quality{{"audio_peak", "stale"}, {"other", int64_t{1}}};
  // Metric keys are overwritten and other keys are kept. The duration is rounded to three
  // decimals, 1.23456 to 1.235. A silent ratio of 0.96 still gives audio_probably_silent false.
  mergeMetricFields(quality, metrics);
  EXPECT_EQ(quality.at("audio_peak"), LooseValue(0.5));
  EXPECT_EQ(quality.at("audio_duration_seconds"), LooseValue(1.235));
  EXPECT_EQ(quality.at("audio_probably_silent"), LooseValue(false));
  EXPECT_EQ(quality.at("other"), LooseValue(int64_t{1}));

  EventFields fields{{"audio_rms_max", std::string("stale")}, {"run_id", std::string("r")}};
  // The EventFields overload follows the same overwrite-and-keep rule.
  mergeMetricFields(fields, metrics);
  EXPECT_EQ(std::get<double>(fields.at("audio_rms_max")), 0.25);
  EXPECT_EQ(std::get<std::string>(fields.at("run_id")), "r");
}

// JSON integers stay int64_t and 1.0 stays a double, and LooseValue compares unequal across kinds,
// so true is not 1. The toJSON round trip must give back the same object.
TEST(DictationPayload, LooseValuesKeepTheirJSONKinds) {
  const auto json = platform::json::parse(
      R"({"b": true, "i": 1, "d": 1.0, "s": "1", "l": [1, "a", null], "m": {"k": false}, "n": null,
          "u": 18446744073709551615})");
  const auto object = *looseObjectFromJSON(json);
  EXPECT_TRUE(object.at("b").asBool());
  EXPECT_TRUE(object.at("i").asInt());
  EXPECT_TRUE(object.at("d").asDouble());
  EXPECT_TRUE(object.at("s").asString());
  EXPECT_EQ(object.at("l"), LooseValue(LooseList{int64_t{1}, "a", nullptr}));
  EXPECT_EQ(object.at("m"), LooseValue(LooseObject{{"k", false}}));
  EXPECT_TRUE(object.at("n").isNull());
  // The largest uint64 is beyond int64_t range and comes back as a double.
  EXPECT_TRUE(object.at("u").asDouble());
  EXPECT_NE(object.at("b"), LooseValue(int64_t{1}));
  EXPECT_NE(object.at("i"), LooseValue(1.0));
  EXPECT_EQ(*looseObjectFromJSON(toJSON(object)), object);
  EXPECT_FALSE(looseObjectFromJSON(platform::json::parse("[1]")));
}
