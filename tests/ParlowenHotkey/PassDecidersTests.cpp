/*
 * Table-driven checks of the predicates that decide which passes run on a dictation draft:
 * fallback rescue, retrying an empty result, the Hinglish marker words, the finalizer, blocked
 * payloads, the second pass, structure, forcing Hindi polish, the Hindi audio-risk probe, and the
 * risk readers over the loose quality bag. Instance deciders come from `HistoryRig::makeHistory`.
 * Where a case changes the environment, the rig's fake environment is set before the delegate is
 * made, and a new rig or a new delegate is used so settings do not carry into the next case.
 * Static deciders are called directly on `AppDelegate`. The local helpers build payloads and short
 * WAV clips that the audio-aware deciders measure.
 */
#include "HistoryFixtures.hpp"

#include "Platform/Audio/AudioFile.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace fs = std::filesystem;
using namespace parlowen;
using parlowen::testing::HistoryRig;

namespace {

// Sets the raw and shown text to the same value, with the fast-server route and the local
// processor. The route matters: `shouldProbeHindiAudioRisk` accepts this route and refuses a route
// such as "cli".
DictationPayload draftPayload(const std::string& text, LooseObject quality = {}) {
  DictationPayload payload;
  payload.rawText = text;
  payload.text = text;
  payload.route = "fast_server_native";
  payload.processor = "local";
  payload.quality = std::move(quality);
  return payload;
}

// Leaves text, raw text, route and processor at their defaults, so only the quality bag can steer
// the deciders.
DictationPayload emptyPayload(LooseObject quality = {}) {
  DictationPayload payload;
  payload.quality = std::move(quality);
  return payload;
}

/// A WAV file of `seconds` of a quiet tone at 16 kHz.
fs::path writeClip(const fs::path& file, double seconds) {
  // Mono 16-bit PCM at 16 kHz, so the clip's length in seconds is the sample count divided by
  // 16000.
  platform::audio::AudioFileWriter writer(file, platform::audio::AudioFileType::wav,
                                          platform::audio::AudioFileEncoding::pcm16, 16000, 1);
  // For example, 0.1 s gives 1600 samples and 0.2 s gives 3200. The constant 0.1 amplitude keeps
  // the clip readable but quiet.
  const std::vector<float> samples(static_cast<size_t>(seconds * 16000), 0.1f);
  writer.write(samples.data(), samples.size());
  return file;
}

}  // namespace

// Rescue and retry agree in every row except one: a route whose server fallback was skipped asks
// for a rescue but is not retryable, even though it carries text. Audio counts as quiet only
// through numeric `audio_rms_max` of 0.01 or less, a 0.1 s clip, or a boolean
// `audio_probably_silent`. Quality values given as strings are ignored. A clip that is unreadable
// or missing counts as not quiet.
TEST(PassDeciders, FallbackRescueAndRetryableEmptyResults) {
  HistoryRig rig;
  auto d = rig.makeHistory();
  const fs::path shortClip = writeClip(rig.data / "short.wav", 0.1);
  const fs::path longClip = writeClip(rig.data / "long.wav", 0.2);
  const fs::path garbage = rig.data / "garbage.wav";
  // A file with a .wav name but no audio content. It behaves like a missing clip: both rescue and
  // retry stay on.
  std::ofstream(garbage) << "not audio at all";
  DictationPayload skipped = draftPayload("a full sentence came back");
  skipped.route = "fast_server_process_fallback_skipped";
  skipped.fallbackReason = "timeout";
  // Only the raw text is set. Any raw or shown text is enough to turn both predicates off.
  DictationPayload uh = emptyPayload();
  uh.rawText = "uh";
  const struct {
    const char* what;
    DictationPayload payload;
    std::optional<fs::path> audio;
    bool rescue;
    bool retryable;
  } cases[] = {
      {"empty result, no audio", emptyPayload(), std::nullopt, true, true},
      {"quiet by level", emptyPayload({{"audio_rms_max", 0.01}}), std::nullopt, false, false},
      {"a whole-number level counts", emptyPayload({{"audio_rms_max", int64_t{0}}}), std::nullopt, false, false},
      {"a level as text counts as absent", emptyPayload({{"audio_rms_max", "0.01"}}), std::nullopt, true, true},
      {"loud enough", emptyPayload({{"audio_rms_max", 0.02}}), std::nullopt, true, true},
      {"a 0.1 s clip", emptyPayload(), shortClip, false, false},
      {"a 0.2 s clip", emptyPayload(), longClip, true, true},
      {"an unreadable clip", emptyPayload(), garbage, true, true},
      {"a missing clip", emptyPayload(), rig.data / "missing.wav", true, true},
      {"flagged silent", emptyPayload({{"audio_probably_silent", true}}), std::nullopt, false, false},
      {"silent flag as text", emptyPayload({{"audio_probably_silent", "true"}}), std::nullopt, true, true},
      {"a raw text", uh, std::nullopt, false, false},
      {"a text", draftPayload("hello"), std::nullopt, false, false},
      {"the server skipped its fallback", skipped, std::nullopt, true, false},
      {"skipped but silent", [&] {
         // Copies the skipped-fallback payload and marks it silent. The silence flag overrides the
         // skipped fallback, so both predicates turn off.
         auto p = skipped;
         p.quality["audio_probably_silent"] = true;
         return p;
       }(), std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    // The `what` label is streamed into each failure message, so a failing row can be identified.
    EXPECT_EQ(d->shouldRunFallbackRescue(c.payload, c.audio), c.rescue) << c.what;
    EXPECT_EQ(d->isRetryableEmptyPayload(c.payload, c.audio), c.retryable) << c.what;
  }
}

// Matching ignores case ("MATLAB", "HAI") and splits words on punctuation and hyphens ("Yaar!",
// "toh-kya", "haan."). A marker inside a longer word ("yaari", "samajhdar") does not match, and
// neither does one joined to digits ("fatafat2"). Empty text has no markers.
TEST(PassDeciders, HinglishMarkers) {
  const std::pair<const char*, bool> cases[] = {
      {"MATLAB code", true},       {"Yaar!", true},         {"yaari dosti", false},   {"toh-kya", true},
      {"nahin bhai", true},        {"hello there", false},  {"", false},             {"HAI", true},
      {"samajhdar", false},        {"maz", true},           {"fatafat2", false},     {"ok haan.", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(AppDelegate::likelyNeedsHinglishFinalizer(text), expected) << text;
  // Pins the size of the marker list, so adding or removing a word has to be done on purpose.
  EXPECT_EQ(AppDelegate::hinglishMarkerWords().size(), 13u);
}

// By default the finalizer runs on a short draft (four words) and skips a plain ten-word English
// draft. A marker word, blank text, a boolean `degenerate`, a fallback reason, or the "[Unclear]"
// or "Foreign Language" markers make it run. ALWAYS accepts "1" and "yes". Turning RISK_ONLY off
// with "0", "off" or "false" changes the rule: two words no longer run, while three words and
// empty text do.
TEST(PassDeciders, FinalizerInBothModes) {
  const std::string tenWords = "we should ship the new build to everyone this afternoon";
  const struct {
    const char* what;
    DictationPayload payload;
    std::vector<std::pair<const char*, const char*>> environment;
    bool expected;
  } cases[] = {
      {"four words", draftPayload("ok see you then"), {}, true},
      {"ten English words", draftPayload(tenWords), {}, false},
      {"ten words with yaar", draftPayload(tenWords + " yaar"), {}, true},
      {"always", draftPayload(tenWords), {{"PARLOWEN_HOTKEY_FINALIZER_ALWAYS", "1"}}, true},
      {"always, five words", draftPayload("one two three four five"), {{"PARLOWEN_HOTKEY_FINALIZER_ALWAYS", "yes"}}, true},
      {"empty", draftPayload("  "), {}, true},
      {"degenerate", draftPayload(tenWords, {{"degenerate", true}}), {}, true},
      {"degenerate as text", draftPayload(tenWords, {{"degenerate", "true"}}), {}, false},
      {"a fallback reason", [&] {
         auto p = draftPayload(tenWords);
         p.fallbackReason = "server_timeout";
         return p;
       }(), {}, true},
      {"Unclear in brackets", draftPayload("we should ship the [Unclear] build this afternoon"), {}, true},
      {"foreign language", draftPayload("then somebody spoke a Foreign Language for a while there"), {}, true},
      {"risk-only off, two words", draftPayload("ship it"), {{"PARLOWEN_HOTKEY_FINALIZER_RISK_ONLY", "0"}}, false},
      {"risk-only off, three words", draftPayload("ship it now"), {{"PARLOWEN_HOTKEY_FINALIZER_RISK_ONLY", "off"}}, true},
      {"risk-only off, empty", draftPayload(""), {{"PARLOWEN_HOTKEY_FINALIZER_RISK_ONLY", "false"}}, true},
  };
  for (const auto& c : cases) {
    HistoryRig rig;
    // The environment is filled before `makeHistory`, and each case gets a new rig, so one case's
    // switches never reach the next.
    for (const auto& [name, value] : c.environment) rig.fakes.environment->set(name, value);
    auto d = rig.makeHistory();
    EXPECT_EQ(d->shouldRunFinalizer(c.payload), c.expected) << c.what;
  }
}

// Failure text blocks the payload only when it opens the text, after leading blanks and in any
// letter case. An English-stream payload is blocked only by a boolean `english_stream_complete` of
// false. A missing key, a string value, or the same flag on another processor does not block. A
// boolean `degenerate` blocks for any processor.
TEST(PassDeciders, BlockedPayloads) {
  // Builds a finished-looking sentence with the "english-stream" processor, so that only its
  // quality flag differs between rows.
  const auto stream = [](LooseObject quality) {
    auto p = draftPayload("a finished sentence", std::move(quality));
    p.processor = "english-stream";
    return p;
  };
  const struct {
    const char* what;
    DictationPayload payload;
    bool blocked;
  } cases[] = {
      {"failure text at the start", draftPayload("ASR failure detected: timeout"), true},
      {"in any case, after blanks", draftPayload("  asr FAILURE Detected"), true},
      {"failure text later on", draftPayload("we saw ASR failure detected"), false},
      {"unfinished English stream", stream({{"english_stream_complete", false}}), true},
      {"finished English stream", stream({{"english_stream_complete", true}}), false},
      {"English stream without the key", stream({}), false},
      {"unfinished flag as text", stream({{"english_stream_complete", "false"}}), false},
      {"another processor", draftPayload("a sentence", {{"english_stream_complete", false}}), false},
      {"degenerate", draftPayload("a sentence", {{"degenerate", true}}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(AppDelegate::isBlockedTranscriptionPayload(c.payload), c.blocked) << c.what;
}

// The second pass needs enough words: empty text, "[BLANK_AUDIO]" and two words are all refused.
// It is also refused once the route is already a second pass. Structure additionally needs a
// rewrite that changes the text ("it was okay. But…" does, "Okay. So…" does not). Structure is
// refused once a structure or polish route or processor has been applied, on a boolean
// `hindi_risk`, on Devanagari or Arabic letters, and on a Hinglish marker word. A string
// `hindi_risk` is ignored.
TEST(PassDeciders, SecondPassAndStructure) {
  const std::string changes = "it was okay. But we still need to check the logs";
  const std::string unchanged = "Okay. So the build is green and we can go";
  // Takes the payload by value, applies the change and returns the copy, so each row starts from
  // an untouched draft.
  const auto with = [](DictationPayload p, const std::function<void(DictationPayload&)>& change) {
    change(p);
    return p;
  };
  const struct {
    const char* what;
    DictationPayload payload;
    bool secondPass;
    bool structure;
  } cases[] = {
      {"the rewrite changes it", draftPayload(changes), true, true},
      {"the rewrite leaves it", draftPayload(unchanged), true, false},
      {"empty", draftPayload(" "), false, false},
      {"no speech", draftPayload("[BLANK_AUDIO]"), false, false},
      {"two words", draftPayload("ship it"), false, false},
      {"already a second pass", with(draftPayload(changes), [](auto& p) { p.route = "process_second_pass"; }), false, true},
      {"already structured", with(draftPayload(changes), [](auto& p) { p.processor = "structure"; }), true, false},
      {"structure route", with(draftPayload(changes), [](auto& p) { p.route = "structure"; }), true, false},
      {"light polish", with(draftPayload(changes), [](auto& p) { p.route = "light_polish"; }), true, false},
      {"friendly rewrite", with(draftPayload(changes), [](auto& p) { p.processor = "friendly-rewrite"; }), true, false},
      {"Hindi risk", draftPayload(changes, {{"hindi_risk", true}}), true, false},
      {"Hindi risk as text", draftPayload(changes, {{"hindi_risk", "yes"}}), true, true},
      {"Devanagari", draftPayload(changes + " \u0915"), true, false},
      {"Arabic", draftPayload(changes + " \u0645"), true, false},
      {"a marker word", draftPayload("it was okay. But matlab we still need the logs"), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppDelegate::shouldRunProcessSecondPass(c.payload), c.secondPass) << c.what;
    EXPECT_EQ(AppDelegate::shouldRunStructure(c.payload), c.structure) << c.what;
  }
}

// With default settings, a plain English draft is not forced. A boolean `hindi_risk` forces it,
// the number 1 does not, and Devanagari text does. The probe needs a fast-server route and a clip.
// AUDIO_RISK_ALL forces every draft. DETECTOR=0 turns the probe off.
TEST(PassDeciders, HindiForceAndAudioProbe) {
  HistoryRig rig;
  const fs::path clip = writeClip(rig.data / "clip.wav", 0.1);
  ActiveRun run;
  run.audioURL = clip;
  const DictationPayload english = draftPayload("we should ship the build today");
  {
    // Scoped, so the later delegates are all built after the environment changes made below.
    auto d = rig.makeHistory();
    EXPECT_FALSE(d->shouldForceHindiPolish(english));
    EXPECT_TRUE(d->shouldForceHindiPolish(draftPayload("we ship today", {{"hindi_risk", true}})));
    EXPECT_FALSE(d->shouldForceHindiPolish(draftPayload("we ship today", {{"hindi_risk", 1}})));
    EXPECT_TRUE(d->shouldForceHindiPolish(draftPayload("\u0939\u092E \u0915\u0932 \u091C\u093E\u090F\u0902\u0917\u0947")));
    EXPECT_TRUE(d->shouldProbeHindiAudioRisk(english, run));
    auto slow = english;
    slow.route = "cli";
    EXPECT_FALSE(d->shouldProbeHindiAudioRisk(slow, run)) << "not a fast-server route";
  }
  rig.fakes.environment->set("PARLOWEN_HOTKEY_HINDI_POLISH_AUDIO_RISK_ALL", "1");
  EXPECT_TRUE(rig.makeHistory()->shouldForceHindiPolish(english));
  rig.fakes.environment->set("PARLOWEN_HOTKEY_HINDI_POLISH_AUDIO_RISK_DETECTOR", "0");
  EXPECT_FALSE(rig.makeHistory()->shouldProbeHindiAudioRisk(english, run));
  // The detector switch is removed again, so in the loop below the probe depends only on the clip
  // limit. AUDIO_RISK_ALL stays set and does not stop the probe.
  rig.fakes.environment->unset("PARLOWEN_HOTKEY_HINDI_POLISH_AUDIO_RISK_DETECTOR");

  // The longest clip the probe takes, read whole and afresh on every call.
  const struct {
    std::optional<std::string> value;
    double seconds;
  } limits[] = {{std::nullopt, 90}, {"12.5", 12.5}, {"0.05", 0.05}, {" 12", 90},  {"12 ", 90},
                {"12s", 90},        {"", 90},        {"-3", -3},     {"1e1", 10},   {"inf", 90},
                {"nan", 90},        {"0x10", 90},    {"+4", 4},      {".5", 0.5}};
  for (const auto& c : limits) {
    if (c.value) {
      rig.fakes.environment->set("PARLOWEN_HOTKEY_HINDI_POLISH_AUDIO_RISK_MAX_SECONDS", *c.value);
    } else {
      rig.fakes.environment->unset("PARLOWEN_HOTKEY_HINDI_POLISH_AUDIO_RISK_MAX_SECONDS");
    }
    auto d = rig.makeHistory();
    // An exact double comparison, which works because each expected number is the same literal the
    // decider parses.
    EXPECT_EQ(d->hindiPolishAudioRiskMaxSeconds(), c.seconds) << c.value.value_or("(unset)");
    // The probe runs only when the 0.1 s clip fits within the limit. For example, "0.05" and "-3"
    // turn it off, while the 90 s default and "12.5" keep it on.
    EXPECT_EQ(d->shouldProbeHindiAudioRisk(english, run), c.seconds >= 0.1) << c.value.value_or("(unset)");
  }
}

// The readers take pointers into the quality bag. A null pointer or a value of the wrong type
// gives an empty result instead of an error.
TEST(PassDeciders, RiskSignals) {
  const LooseObject quality = {{"language", " Hi-IN \n"},
                               {"risk_reasons", LooseList{"code_switch", int64_t{3}, "short_audio", nullptr}},
                               {"hindi_risk", true}};
  EXPECT_EQ(AppDelegate::riskLanguage(nullptr), "");
  // The language is trimmed of blanks and newlines and lowered: " Hi-IN \n" becomes "hi-in".
  EXPECT_EQ(AppDelegate::riskLanguage(&quality), "hi-in");
  const LooseObject numbers = {{"language", int64_t{5}}, {"risk_reasons", "code_switch"}};
  EXPECT_EQ(AppDelegate::riskLanguage(&numbers), "");
  EXPECT_EQ(AppDelegate::riskReasons(nullptr), std::vector<std::string>{});
  // Only the string entries of the list are kept; the integer and the null are dropped.
  EXPECT_EQ(AppDelegate::riskReasons(&quality), (std::vector<std::string>{"code_switch", "short_audio"}));
  EXPECT_EQ(AppDelegate::riskReasons(&numbers), std::vector<std::string>{});
  const LooseValue strings = LooseList{"a", "b"};
  EXPECT_EQ(AppDelegate::qualityStringArray(&strings), (std::vector<std::string>{"a", "b"}));
  const LooseValue text = "a";
  EXPECT_EQ(AppDelegate::qualityStringArray(&text), std::vector<std::string>{});
  EXPECT_EQ(AppDelegate::qualityStringArray(nullptr), std::vector<std::string>{});

  // Tokens are lowered and stripped of punctuation. "on" and "a" are dropped while "the" is kept,
  // and repeats stay in order.
  EXPECT_EQ(AppDelegate::contentTokens("The cat, the CAT sat on a mat!"),
            (std::vector<std::string>{"the", "cat", "the", "cat", "sat", "mat"}));
  // The expected 0.5 matches two of the four distinct content tokens of the first text (the, cat,
  // sat, mat) surviving into the second text (cat, mat).
  EXPECT_DOUBLE_EQ(AppDelegate::contentRetentionRatio("the cat sat on the mat", "a cat on a mat"), 0.5);
  // A text with no content tokens keeps everything (1.0). Against an empty text, nothing is kept
  // (0.0).
  EXPECT_DOUBLE_EQ(AppDelegate::contentRetentionRatio("a b on", "anything"), 1.0);
  EXPECT_DOUBLE_EQ(AppDelegate::contentRetentionRatio("the cat", ""), 0.0);

  // A boolean `hindi_risk` counts and a string does not. The "hindi_polish_changed" route counts
  // on its own.
  EXPECT_TRUE(AppDelegate::isHindiRiskPayload(draftPayload("x", quality)));
  EXPECT_FALSE(AppDelegate::isHindiRiskPayload(draftPayload("x", {{"hindi_risk", "true"}})));
  auto changed = draftPayload("x");
  changed.route = "hindi_polish_changed";
  EXPECT_TRUE(AppDelegate::isHindiRiskPayload(changed));
}
