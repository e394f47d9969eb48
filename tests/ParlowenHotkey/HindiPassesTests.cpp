// The process second pass and the Hindi stream stage on scripted server
// replies: their settings, requests, acceptance rules and completions.

#include "BackgroundPassFixtures.hpp"

#include "tests/support/AudioFiles.hpp"
#include "tests/support/runtime/FakeRuntime.hpp"

#include "ParlowenHotkeyCore/HindiPolishPolicy.hpp"
#include "Platform/System/ChildProcesses.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace parlowen;
using namespace parlowen::testing;
using platform::Json;

namespace {

/// A silent 16 kHz WAV of exactly `seconds` at the run's audio path.
void writeClipOfSeconds(const fs::path& path, double seconds) {
  // The sample count is rounded from seconds times 16000, so 6.01 s gives 96160 samples against
  // 96000 for 6.0 s. That small difference is what lets the candidate-rule test tell the two
  // 6-second boundary cases apart.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << testaudio::pcm16WavBytes(16000, static_cast<uint32_t>(std::lround(seconds * 16000)));
}

// Builds the body of a /hindi-risk reply. The risk_reasons key is always present and is an empty
// array unless reasons are given.
Json riskReply(bool risk, const std::string& language = "en", std::vector<std::string> reasons = {}) {
  return Json{{"risk", risk}, {"language", language}, {"risk_reasons", reasons}};
}

// Builds a server result in the shape the passes parse, with raw_text equal to text and
// safe_update set. The seconds field defaults to 1.0; the rescue test varies it to probe the
// rescue's time limit.
Json resultObject(const std::string& text, const std::string& processor = "process-second-pass",
                  double seconds = 1.0) {
  return Json{{"raw_text", text}, {"text", text},         {"quality", Json::object()}, {"engine", "accurate_en"},
              {"processor", processor}, {"fallback_reason", ""}, {"seconds", seconds}, {"route", "process_second_pass"},
              {"safe_update", true}};
}

// Lists the paths of the recorded requests in the order they were sent, so a whole request
// sequence can be compared at once.
std::vector<std::string> requestPaths(const PassDelegate& d) {
  std::vector<std::string> out;
  for (const auto& r : d.requests) out.push_back(r.path);
  return out;
}

// ---- Settings ------------------------------------------------------------------

TEST(SecondPassSettings, WholeTextParsersAndMinimums) {
  // One delegate serves every case below, and each case sets the variable after makePass. The
  // expected values change from case to case, so each parser call reads the environment afresh.
  PassRig rig;
  auto d = rig.makePass();
  // Each row gives a raw value and what the three parsers make of it. Any leading or trailing
  // space falls back to the default. Seconds clamp up to the minimum, so "0.2", "-2" and "nan" all
  // give 1. Count takes only integer text: "3.0" and "1e1" fall back to 5, while "-2" is kept.
  const struct {
    std::optional<std::string> value;
    double number, seconds;  // default 5.5, minimum 1
    int64_t count;           // default 5
  } cases[] = {
      {std::nullopt, 5.5, 5.5, 5}, {"", 5.5, 5.5, 5},        {"abc", 5.5, 5.5, 5},   {"0.2", 0.2, 1, 5},
      {" 7", 5.5, 5.5, 5},         {"7 ", 5.5, 5.5, 5},      {"7", 7, 7, 7},         {"+3", 3, 3, 3},
      {"-2", -2, 1, -2},           {"3.0", 3, 3, 5},         {"nan", NAN, 1, 5},     {"1e1", 10, 10, 5},
  };
  // The trace names the raw value, or "(absent)" when the variable is unset.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    if (c.value) {
      rig.fakes.environment->set("PARLOWEN_TEST_SETTING", *c.value);
    } else {
      rig.fakes.environment->unset("PARLOWEN_TEST_SETTING");
    }
    // NaN is passed through by the number parser, so it has to be checked with isnan rather than
    // equality.
    const double number = d->passSettingNumber("PARLOWEN_TEST_SETTING", 5.5);
    if (std::isnan(c.number)) {
      EXPECT_TRUE(std::isnan(number));
    } else {
      EXPECT_EQ(number, c.number);
    }
    // The seconds parser is called with a default of 5.5 and a minimum of 1.
    EXPECT_EQ(d->passSettingSeconds("PARLOWEN_TEST_SETTING", 5.5, 1), c.seconds);
    EXPECT_EQ(d->passSettingCount("PARLOWEN_TEST_SETTING", 5), c.count);
  }
  // The process second pass's time-out as the request sees it.
  for (const auto& [value, timeout] : std::vector<std::pair<std::string, double>>{{"x", 5.5}, {"0.2", 1}, {" 3", 5.5}}) {
    rig.fakes.environment->set("PARLOWEN_HOTKEY_PROCESS_SECOND_PASS_TIMEOUT", value);
    // Clearing first makes index 1 this iteration's second request, the one sent to
    // /process-second-pass.
    d->requests.clear();
    // A true risk is queued so the pass goes on past the probe and sends its second request.
    d->replies["/hindi-risk"].push_back(PassDelegate::replyObject(riskReply(true)));
    d->processSecondPass(rig.run(), passPayload("one two three"));
    ASSERT_EQ(d->requests.size(), 2u);
    EXPECT_EQ(d->requests[1].timeout, timeout) << value;
  }
}

// ---- The second pass's work ----------------------------------------------------

TEST(ProcessSecondPass, NoRiskSendsNoSecondRequestAndSkips) {
  // Only a Boolean true risk lets the pass continue: the string "true" counts as no risk. A failed
  // probe surfaces its message as the result's error, and the row's error type then becomes
  // process_second_pass_error instead of no_hindi_risk.
  const struct {
    const char* name;
    PassDelegate::KestrowJSONResult risk;
    std::optional<std::string> error;
    std::string errorType;
  } cases[] = {
      {"risk false", PassDelegate::replyObject(riskReply(false)), std::nullopt, "no_hindi_risk"},
      {"risk missing", PassDelegate::replyObject(Json{{"language", "hi"}}), std::nullopt, "no_hindi_risk"},
      {"risk not a Boolean", PassDelegate::replyObject(Json{{"risk", "true"}}), std::nullopt, "no_hindi_risk"},
      {"probe failed", PassDelegate::replyError("Kestrow request timed out: /hindi-risk"),
       "Kestrow request timed out: /hindi-risk", "process_second_pass_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PassRig rig;
    // The threshold is sent as a number, 0.75, in the probe body's low_confidence_threshold.
    rig.fakes.environment->set("PARLOWEN_HOTKEY_PROCESS_SECOND_PASS_RISK_THRESHOLD", "0.75");
    auto d = rig.makePass();
    d->replies["/hindi-risk"].push_back(c.risk);
    const ActiveRun run = rig.run();
    const auto in = passInputs(run, "main kal office jaunga");
    const PassResult result = d->processSecondPass(run, in.draftPayload);
    EXPECT_EQ(requestPaths(*d), std::vector<std::string>{"/hindi-risk"});
    // The probe's time-out is 2.0 seconds here; no setting is changed for it in this test.
    EXPECT_EQ(d->requests[0].timeout, 2.0);
    EXPECT_EQ(d->requests[0].body, (Json{{"audio_path", run.audioURL.string()},
                                         {"draft_text", "main kal office jaunga"},
                                         {"low_confidence_threshold", 0.75}}));
    EXPECT_FALSE(result.payload);
    EXPECT_EQ(result.error, c.error);
    // Even with no payload the completion writes exactly one skipped row. That row keeps the draft
    // as corrected_text and has no paste_success, because nothing was pasted.
    d->finishProcessSecondPass(in, result);
    const auto rows = rig.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "process_second_pass_skipped");
    EXPECT_EQ(rows[0]["error_type"], c.errorType);
    EXPECT_EQ(rows[0]["corrected_text"], "main kal office jaunga");
    EXPECT_FALSE(rows[0].contains("paste_success"));
    expectPassEnded(*d, run);
  }
}

// The short Hinglish rescue is switched off in each case, so only the candidate rule decides. With
// language en, a draft is taken only at 5 words or fewer and a clip of 6.0 s or less. A language
// of hi or ur, matched after trimming and case-folding (" UR "), or a risk reason of language:hi
// or language:ur, lifts both limits even on a 30 s clip.
TEST(ProcessSecondPass, CandidateRuleByLanguageReasonsAndShortClips) {
  // A Hinglish second-pass text the policy accepts for these drafts.
  const std::string final5 = "haan yaar main kal office jaunga theek hai";
  const struct {
    const char* name;
    std::string draft;
    double clipSeconds;
    Json risk;
    bool accepted;
  } cases[] = {
      {"5 words, 6.0 s", "han yar main kal office", 6.0, riskReply(true), true},
      {"6 words, 6.0 s", "han yar main kal office ja", 6.0, riskReply(true), false},
      {"5 words, 6.01 s", "han yar main kal office", 6.01, riskReply(true), false},
      {"language ur, long clip", "han yar main kal office ja", 30, riskReply(true, " UR "), true},
      {"language hi", "han yar main kal office ja", 30, riskReply(true, "hi"), true},
      {"reason language:hi", "han yar main kal office ja", 30, riskReply(true, "en", {"language:hi"}), true},
      {"reason language:ur", "han yar main kal office ja", 30, riskReply(true, "en", {"x", "language:ur"}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PassRig rig;
    // With the rescue off, no /hindi-polish request can follow the second pass.
    rig.fakes.environment->set("PARLOWEN_HOTKEY_SHORT_HINGLISH_RESCUE", "0");
    auto d = rig.makePass();
    const ActiveRun run = rig.run();
    writeClipOfSeconds(run.audioURL, c.clipSeconds);
    // The policy itself accepts every draft here, so any refusal in these cases comes from the
    // length and language rule.
    ASSERT_TRUE(ProcessSecondPassPolicy::shouldUse(c.draft, final5, true));
    d->replies["/hindi-risk"].push_back(PassDelegate::replyObject(c.risk));
    d->replies["/process-second-pass"].push_back(PassDelegate::replyObject(resultObject(final5)));
    const PassResult result = d->processSecondPass(run, passPayload(c.draft));
    EXPECT_EQ(requestPaths(*d), (std::vector<std::string>{"/hindi-risk", "/process-second-pass"}));
    // The second request carries only the audio path and the backend, which is accurate_en unless
    // a setting overrides it.
    EXPECT_EQ(d->requests[1].body, (Json{{"audio_path", run.audioURL.string()}, {"backend", "accurate_en"}}));
    EXPECT_EQ(d->requests[1].timeout, 5.5);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.payload.has_value(), c.accepted);
    if (result.payload) { EXPECT_EQ(result.payload->text, final5); }
  }
}

// The dictionary makes Kubernetes a protected term, and the backend setting must reach every
// second request.
TEST(ProcessSecondPass, RulesRefuseAndFailuresReport) {
  PassRig rig;
  rig.writeDictionary("Kubernetes");
  rig.fakes.environment->set("PARLOWEN_HOTKEY_PROCESS_SECOND_PASS_BACKEND", "hinglish_v2");
  auto d = rig.makePass();
  const ActiveRun run = rig.run();
  const auto risky = PassDelegate::replyObject(riskReply(true, "hi"));
  // Policy refusals return neither a payload nor an error. A blank result becomes an error naming
  // the app. A server failure's message is passed through unchanged.
  const struct {
    const char* name;
    std::string draft;
    PassDelegate::KestrowJSONResult second;
    bool payload;
    std::optional<std::string> error;
  } cases[] = {
      {"no Hindi signal", "one two three", PassDelegate::replyObject(resultObject("one two three four five six")),
       false, std::nullopt},
      {"a protected term dropped", "deploy Kubernetes haan",
       PassDelegate::replyObject(resultObject("deploy cooper haan yaar theek hai bhai")), false, std::nullopt},
      {"blank text", "one two", PassDelegate::replyObject(resultObject("  \n")), false,
       d->globals().appName + " process second pass produced no text."},
      {"second pass failed", "one two", PassDelegate::replyError("Kestrow returned HTTP 500."), false,
       "Kestrow returned HTTP 500."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The delegate is shared across cases, so each case queues its own pair of replies and clears
    // the recorded requests first.
    d->replies["/hindi-risk"].push_back(risky);
    d->replies["/process-second-pass"].push_back(c.second);
    d->requests.clear();
    const PassResult result = d->processSecondPass(run, passPayload(c.draft));
    // The last request is the second pass in every case, including the one whose reply is an
    // error.
    EXPECT_EQ(d->requests.back().body["backend"], "hinglish_v2");
    EXPECT_EQ(result.payload.has_value(), c.payload);
    EXPECT_EQ(result.error, c.error);
  }
}

// The rescue is tried when the second pass gives Roman text for a short clip. Its result is used
// only if it finishes within the time limit, contains Indic script and keeps enough of the draft's
// content tokens; otherwise the Roman text stands.
TEST(ProcessSecondPass, ShortHinglishRescueWithinItsLimits) {
  const std::string draft = "main kal office jaunga";  // content tokens: main, office, jaunga
  const std::string roman = "haan main kal office jaunga yaar";
  const std::string devanagari = "\u0939\u093e\u0901 \u092e\u0948\u0902 kal office jaunga";  // keeps office, jaunga
  const struct {
    const char* name;
    double clipSeconds;
    Json rescue;
    std::string expectedText;
    bool rescueRequested;
  } cases[] = {
      {"rescued", 3.0, resultObject(devanagari, "hindi-polish", 3.9), devanagari, true},
      {"the rescue took too long", 3.0, resultObject(devanagari, "hindi-polish", 4.2), roman, true},
      {"too little of the draft kept", 3.0,
       resultObject("\u0939\u093e\u0901 \u092e\u0948\u0902 \u0915\u0932 \u0926\u092b\u093c\u094d\u0924\u0930 "
                    "\u091c\u093e\u090a\u0901\u0917\u093e",
                    "hindi-polish", 1.0),
       roman, true},
      {"no Indic script in the rescue", 3.0, resultObject("haan main kal office jaunga bhai", "hindi-polish", 1.0),
       roman, true},
      {"the clip is too long for a rescue", 6.5, resultObject(devanagari, "hindi-polish", 1.0), roman, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PassRig rig;
    // Unlike the candidate-rule test, the rescue setting is left at its default here, and it is
    // on.
    auto d = rig.makePass();
    const ActiveRun run = rig.run();
    writeClipOfSeconds(run.audioURL, c.clipSeconds);
    d->replies["/hindi-risk"].push_back(PassDelegate::replyObject(riskReply(true, "hi")));
    d->replies["/process-second-pass"].push_back(PassDelegate::replyObject(resultObject(roman)));
    d->replies["/hindi-polish"].push_back(PassDelegate::replyObject(c.rescue));
    const PassResult result = d->processSecondPass(run, passPayload(draft));
    ASSERT_TRUE(result.payload);
    EXPECT_EQ(result.payload->text, c.expectedText);
    if (c.rescueRequested) {
      // The rescue is the third request. It has a 4.2 s time-out, a 0.6 threshold and a forced run
      // on the original draft.
      ASSERT_EQ(d->requests.size(), 3u);
      EXPECT_EQ(d->requests[2].path, "/hindi-polish");
      EXPECT_EQ(d->requests[2].timeout, 4.2);
      EXPECT_EQ(d->requests[2].body, (Json{{"audio_path", run.audioURL.string()},
                                           {"draft_text", draft},
                                           {"low_confidence_threshold", 0.6},
                                           {"force", true}}));
    } else {
      EXPECT_EQ(d->requests.size(), 2u);
    }
  }
  // The acceptance of a rescue on its own.
  PassRig rig;
  auto d = rig.makePass();
  DictationPayload rescue = passPayload(devanagari);
  rescue.seconds = 4.0;
  // A 4.0 s rescue is accepted, so the time limit lies between 4.0 and 4.2 s.
  EXPECT_TRUE(d->shouldUseShortHinglishRescue(draft, roman, rescue)) << "4 s is within the limit";
  // A rescue that matches the current text apart from a trailing space is refused, so the
  // comparison ignores that whitespace.
  EXPECT_FALSE(d->shouldUseShortHinglishRescue(draft, devanagari + " ", rescue)) << "same as the current text";
  // Two of the draft's three content tokens survive (office and jaunga), giving a ratio of 2/3,
  // about 0.67, which clears 0.55.
  EXPECT_GE(AppDelegate::contentRetentionRatio(draft, devanagari), 0.55);
}

// A scripted replace attempt decides the outcome. A replaced draft gives the replaced status, an
// empty error type and a hidden HUD. A field changed before paste gives the saved status, an error
// type of "safe_replace_" plus the attempt's reason, and the copy fallback.
TEST(ProcessSecondPass, CompletionReplacesOrSaves) {
  const std::string draft = "han yar main kal office";
  const std::string final = "haan yaar main kal office jaunga theek hai";
  for (const bool replaced : {true, false}) {
    SCOPED_TRACE(replaced ? "replaced" : "saved");
    PassRig rig;
    auto d = rig.makePass();
    d->attempts.push_back(passAttempt(replaced, replaced ? "unique_draft_match" : "field_changed_before_paste"));
    const ActiveRun run = rig.run();
    d->finishProcessSecondPass(passInputs(run, draft, false), resultWith(passPayload(final)));
    const auto rows = rig.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], replaced ? "process_second_pass_replaced" : "process_second_pass_saved");
    EXPECT_EQ(rows[0]["error_type"], replaced ? "" : "safe_replace_field_changed_before_paste");
    EXPECT_EQ(rows[0]["paste_success"], replaced);
    auto names = d->names();
    // The final recorded call is dropped, so the comparison covers only the calls before it.
    names.pop_back();
    EXPECT_EQ(names, (std::vector<std::string>{"showBackgroundPolishHUD", "replaceDraftIfUnchanged",
                                               replaced ? "hideHUD" : "showBackgroundCopyFallbackIfNeeded"}));
    // The replace call's last argument names the pass that asked for it.
    EXPECT_EQ(d->calls[1].arguments.back(), "processSecondPass");
    // The latest transcript becomes the second-pass text whether it was pasted or only saved.
    EXPECT_EQ(*d->pipeline.latestTranscript, final);
    expectPassEnded(*d, run);
  }
  PassRig rig;
  auto d = rig.makePass();
  const ActiveRun run = rig.run();
  // A [BLANK_AUDIO] result is recorded as blank or no speech, both in the error type and in a
  // separate flag.
  d->finishProcessSecondPass(passInputs(run, draft), resultWith(passPayload("[BLANK_AUDIO]")));
  EXPECT_EQ(rig.rows().at(0)["error_type"], "blank_or_no_speech");
  EXPECT_EQ(rig.rows().at(0)["blank_or_no_speech"], true);
  expectPassEnded(*d, run);
}

// ---- The Hindi stream stage --------------------------------------------------------

TEST(HindiStreamFinish, RequestFieldsAndTimeOuts) {
  // The finish time-out has a minimum of 0.5, so "0.1" becomes 0.5, and a default of 5.5. The
  // witness time-out defaults to 0, and a negative value or NaN gives 0. Values with spaces fall
  // back to the defaults.
  const struct {
    std::optional<std::string> finish, witness;
    double expectedFinish, expectedWitness;
  } cases[] = {
      {std::nullopt, std::nullopt, 5.5, 0}, {"0.1", "-3", 0.5, 0}, {"2", "1.5", 2, 1.5},
      {"x", "nan", 5.5, 0},                 {" 2", " 1", 5.5, 0},
  };
  for (const auto& c : cases) {
    PassRig rig;
    if (c.finish) rig.fakes.environment->set("PARLOWEN_HOTKEY_HINDI_STREAM_FINISH_TIMEOUT", *c.finish);
    if (c.witness) rig.fakes.environment->set("PARLOWEN_HOTKEY_HINDI_STREAM_WITNESS_TIMEOUT", *c.witness);
    auto d = rig.makePass();
    const ActiveRun run = rig.run();
    d->replies["/hindi-stream/finish"].push_back(PassDelegate::replyObject(resultObject("kal milte hain")));
    const PassResult result = d->hindiStreamPolish(run, passPayload("kal milte hain"));
    ASSERT_EQ(d->requests.size(), 1u);
    EXPECT_EQ(d->requests[0].path, "/hindi-stream/finish");
    // The one finish value fills both max_release_tail_seconds and wait_timeout_seconds.
    EXPECT_EQ(d->requests[0].body, (Json{{"run_id", run.runID},
                                         {"draft_text", "kal milte hain"},
                                         {"max_release_tail_seconds", c.expectedFinish},
                                         {"wait_timeout_seconds", c.expectedFinish},
                                         {"audio_path", run.audioURL.string()},
                                         {"witness_timeout_seconds", c.expectedWitness}}));
    // The HTTP time-out is the finish plus the witness plus one second; for "2" and "1.5" that is
    // 4.5 s.
    EXPECT_EQ(d->requests[0].timeout, c.expectedFinish + c.expectedWitness + 1);
    ASSERT_TRUE(result.payload);
    EXPECT_EQ(result.payload->text, "kal milte hain");
  }
  PassRig rig;
  auto d = rig.makePass();
  // The queued replies are used in order: the first call gets the blank result and the second gets
  // the 503 error.
  d->replies["/hindi-stream/finish"].push_back(PassDelegate::replyObject(resultObject(" ")));
  d->replies["/hindi-stream/finish"].push_back(PassDelegate::replyError("Kestrow returned HTTP 503."));
  const ActiveRun run = rig.run();
  EXPECT_EQ(d->hindiStreamPolish(run, passPayload("x")).error,
            d->globals().appName + " Hindi stream polish produced no text.");
  EXPECT_EQ(d->hindiStreamPolish(run, passPayload("x")).error, "Kestrow returned HTTP 503.");
}

// ---- The Hindi polish --------------------------------------------------------------

/// A pass rig whose tool is the fake runtime's program, answering from a scenario.
struct HindiToolRig : PassRig {
  // The rig uses real child processes, with PARLOWEN_PYTHON pointing at the fake runtime's
  // program. The scenario and journal files sit in the rig's data directory.
  HindiToolRig() {
    services.childProcesses = platform::system::makeSystemChildProcesses();
    fakes.environment->set("PARLOWEN_PYTHON", testsupport::fakeKestrowPath().string());
    fakes.environment->set("FAKE_KESTROW_SCENARIO", (data / "scenario.json").string());
    fakes.environment->set("FAKE_KESTROW_JOURNAL", (data / "journal.jsonl").string());
  }
  // Answers are stored under the hindi-polish-audio key, and any .consumed file left beside the
  // scenario is removed after each write.
  void script(const std::vector<Json>& answers) const {
    std::ofstream(data / "scenario.json", std::ios::trunc) << Json{{"hindi-polish-audio", answers}}.dump();
    std::error_code ignored;
    fs::remove(data / "scenario.json.consumed", ignored);
  }
  // A missing journal means the tool never ran, which counts as zero runs.
  std::vector<Json> toolRuns() const {
    return fs::exists(data / "journal.jsonl") ? readJSONLines(data / "journal.jsonl") : std::vector<Json>{};
  }
  /// A run recorded in chunks, so the stream stage is tried.
  ActiveRun chunkedRun() const {
    // Each run gets its own chunk directory under stream_chunks, named by its run ID.
    ActiveRun r = run();
    r.streamChunkDirectory = data / "stream_chunks" / r.runID;
    return r;
  }
};

// The quality object gets hindi_risk only when risk is set, and risk_reasons only when reasons are
// given. The stream cases rely on those reasons to choose between the stream result and a
// comparison with the full run.
Json hindiResult(const std::string& text, const std::string& processor = "hindi-polish", bool risk = true,
                 bool safe = true, std::vector<std::string> reasons = {}) {
  Json quality = Json::object();
  if (risk) quality["hindi_risk"] = true;
  if (!reasons.empty()) quality["risk_reasons"] = reasons;
  return Json{{"raw_text", text}, {"text", text},       {"quality", quality},  {"engine", "oriserve"},
              {"processor", processor}, {"fallback_reason", ""}, {"seconds", 1.5}, {"route", "hindi_polish"},
              {"safe_update", safe}};
}

// The tool's output starts with a log line before the JSON, so parsing must find the result among
// the other lines of output.
Json toolPrints(const Json& result) { return Json{{"stdout", "[kestrow] polishing\n" + result.dump() + "\n"}}; }

// Forcing comes from the call's argument, but the FORCE_ORISERVE switch set to "0" drops --force.
// The server switch set to "0" drops all four server overrides from the tool's environment.
TEST(HindiPolish, ForcedAndSpeculativeCommandLinesDraftFileAndOverrides) {
  const struct {
    const char* name;
    bool force;
    std::optional<std::string> forceSwitch, serverSwitch;
    bool expectForce, expectOverrides;
  } cases[] = {
      {"forced", true, std::nullopt, std::nullopt, true, true},
      {"forced, the switch off", true, "0", std::nullopt, false, true},
      {"speculative", false, std::nullopt, std::nullopt, false, true},
      {"without the server", true, std::nullopt, "0", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HindiToolRig rig;
    if (c.forceSwitch) rig.fakes.environment->set("PARLOWEN_HOTKEY_HINDI_POLISH_FORCE_ORISERVE", *c.forceSwitch);
    if (c.serverSwitch) rig.fakes.environment->set("PARLOWEN_HINDI_POLISH_USE_SERVER", *c.serverSwitch);
    auto d = rig.makePass();
    ActiveRun run = rig.run();
    // Only the last extension is replaced: b.c.wav gives the draft file b.c.hindi-draft.txt beside
    // it.
    run.audioURL = rig.data / "a" / "b.c.wav";
    fs::create_directories(run.audioURL.parent_path());
    std::ofstream(run.audioURL) << "RIFF";
    rig.script({toolPrints(hindiResult("please send report kya baat hai"))});
    // The trailing newline checks that the draft is written to the file exactly, without trimming.
    const std::string draft = "please send report kya hai\n";
    const PassResult result = d->hindiPolish(run, passPayload(draft), c.force);
    ASSERT_TRUE(result.payload) << result.error.value_or("");
    EXPECT_EQ(result.payload->text, "please send report kya baat hai");
    const auto runs = rig.toolRuns();
    ASSERT_EQ(runs.size(), 1u);
    const fs::path draftFile = rig.data / "a" / "b.c.hindi-draft.txt";
    std::vector<std::string> argv{"hindi-polish-audio", run.audioURL.string(), "--draft-file", draftFile.string(),
                                  "--json"};
    if (c.expectForce) argv.push_back("--force");
    EXPECT_EQ(runs[0]["argv"], argv);
    EXPECT_EQ(runs[0]["draft"], draft) << "the draft as it is, untrimmed";
    const Json& env = runs[0]["env"];
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"PARLOWEN_HINDI_POLISH_SERVER_URL", "http://127.0.0.1:8188"},
             {"PARLOWEN_KESTROW_SERVER_URL", "http://127.0.0.1:8188"},
             {"PARLOWEN_HINGLISH_FINALIZER_BACKEND", "oriserve"},
             {"PARLOWEN_ORISERVE_BACKEND", "apex_mlx"}}) {
      if (c.expectOverrides) {
        EXPECT_EQ(env.value(name, ""), value) << name;
      } else {
        EXPECT_FALSE(env.contains(name)) << name;
      }
    }
    // The draft file outlives hindiPolish and is removed by finishHindiPolish.
    EXPECT_TRUE(fs::exists(draftFile)) << "left for the completion";
    d->finishHindiPolish(passInputs(run, draft), result);
    EXPECT_FALSE(fs::exists(draftFile));
  }
}

TEST(HindiPolish, StreamStageOutcomesAndEventsInOrder) {
  const std::string draft = "please send report kya hai";  // 5 words, no protected term
  const Json safeLowConfidence =
      hindiResult("please send report kya hai ji", "hindi-stream", true, true, {"english_low_confidence"});
  const Json fullAccepted = hindiResult("please send report kya baat hai");
  // A runaway loop: refused by the acceptance rule and by the short-audio rule.
  const std::string runaway = "hai hai hai hai hai hai hai hai";
  // Both assertions make sure the runaway text cannot be accepted by the second rule once the
  // first refuses it.
  ASSERT_FALSE(HindiPolishPolicy::shouldUseAudioRiskUpdate(draft, runaway));
  ASSERT_FALSE(HindiPolishPolicy::shouldUseShortAudioRiskFallback(draft, runaway, false));
  const Json fullRejected = hindiResult(runaway, "hindi-polish");
  // An unsafe or failed stream goes straight to the full run. A safe stream that lists
  // english_low_confidence is compared against the full run, and kept if the full run fails, is
  // blank or is refused. A safe stream that lists only language:hi is final, and with the fallback
  // off the stream result is final even when unsafe.
  const struct {
    const char* name;
    std::optional<std::string> fallbackSwitch;
    PassDelegate::KestrowJSONResult stream;
    std::vector<Json> tool;  // the tool's answers; empty: the tool must not run
    std::vector<std::string> events;
    std::string text;  // of the returned payload, "" for an error
    bool spansBothStages;
  } cases[] = {
      {"unsafe stream: full without a candidate", std::nullopt,
       PassDelegate::replyObject(hindiResult("x y z", "hindi-stream", true, false)), {toolPrints(fullAccepted)},
       {"background_hindi_stream_fallback_full"}, "please send report kya baat hai", false},
      {"failed stream: full without a candidate", std::nullopt, PassDelegate::replyError("Kestrow returned HTTP 500."),
       {toolPrints(fullAccepted)}, {"background_hindi_stream_fallback_full"}, "please send report kya baat hai",
       false},
      {"failed stream and failed full", std::nullopt, PassDelegate::replyError("down"),
       {Json{{"exit", 1}, {"stderr", "tool broke"}}}, {"background_hindi_stream_fallback_full"}, "", false},
      {"safe stream compared, full accepted", std::nullopt, PassDelegate::replyObject(safeLowConfidence),
       {toolPrints(fullAccepted)},
       {"background_hindi_stream_safe_full_compare", "background_hindi_stream_fallback_full"},
       "please send report kya baat hai", true},
      {"compared, full failed: the stream kept", std::nullopt, PassDelegate::replyObject(safeLowConfidence),
       {Json{{"exit", 2}, {"stdout", "only out"}}},
       {"background_hindi_stream_safe_full_compare", "background_hindi_stream_fallback_full",
        "background_hindi_stream_safe_full_compare_kept_stream"},
       "please send report kya hai ji", false},
      {"compared, full blank: the stream kept", std::nullopt, PassDelegate::replyObject(safeLowConfidence),
       {toolPrints(hindiResult("  "))},
       {"background_hindi_stream_safe_full_compare", "background_hindi_stream_fallback_full",
        "background_hindi_stream_safe_full_compare_kept_stream"},
       "please send report kya hai ji", false},
      {"compared, full rejected: the stream kept", std::nullopt, PassDelegate::replyObject(safeLowConfidence),
       {toolPrints(fullRejected)},
       {"background_hindi_stream_safe_full_compare", "background_hindi_stream_fallback_full",
        "background_hindi_stream_safe_full_compare_kept_stream"},
       "please send report kya hai ji", false},
      {"safe stream, Hindi reason only: final", std::nullopt,
       PassDelegate::replyObject(hindiResult("stream text", "hindi-stream", true, true, {"language:hi"})), {}, {},
       "stream text", false},
      {"unsafe stream with the fallback off: final", "0",
       PassDelegate::replyObject(hindiResult("stream text", "hindi-stream", true, false)), {}, {}, "stream text",
       false},
      {"failed stream with the fallback off: final", "0", PassDelegate::replyError("down"), {}, {}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HindiToolRig rig;
    if (c.fallbackSwitch) rig.fakes.environment->set("PARLOWEN_HOTKEY_HINDI_STREAM_FALLBACK_FULL", *c.fallbackSwitch);
    auto d = rig.makePass();
    rig.script(c.tool);
    d->replies["/hindi-stream/finish"].push_back(c.stream);
    const ActiveRun run = rig.chunkedRun();
    const PassResult result = d->hindiPolish(run, passPayload(draft), true);
    EXPECT_EQ(d->eventNames(), c.events);
    // The number of tool runs must equal the number of scripted answers, so an empty list proves
    // the tool never started.
    EXPECT_EQ(rig.toolRuns().size(), c.tool.size());
    if (c.text.empty()) {
      EXPECT_FALSE(result.payload);
      EXPECT_TRUE(result.error);
    } else {
      ASSERT_TRUE(result.payload) << result.error.value_or("");
      EXPECT_EQ(result.payload->text, c.text);
    }
    // Only the compared case with an accepted full result spans both stages, and its start must
    // not come after its end.
    if (c.spansBothStages) { EXPECT_LE(result.startedAt, result.endedAt); }
    for (const auto& [name, fields] : d->events) {
      // When the stream failed, the fallback event carries the stream's error and an empty stream
      // route.
      if (name == "background_hindi_stream_fallback_full" && c.stream.error) {
        EXPECT_EQ(fields.at("stream_error"), EventFieldValue(*c.stream.error));
        EXPECT_EQ(fields.at("stream_route"), EventFieldValue(std::string()));
      }
      if (name == "background_hindi_stream_safe_full_compare_kept_stream") {
        const std::string reason = std::get<std::string>(fields.at("reason"));
        // With exit status 2 and no stderr, the error reported is the tool's stdout, "only out".
        if (reason == "full_process_failed") { EXPECT_EQ(fields.at("error"), EventFieldValue(std::string("only out"))); }
        if (std::string(c.name).find("rejected") != std::string::npos) {
          EXPECT_EQ(reason, "full_policy_rejected");
          EXPECT_EQ(fields.at("full_processor"), EventFieldValue(std::string("hindi-polish")));
          EXPECT_EQ(fields.at("full_route"), EventFieldValue(std::string("hindi_polish")));
        }
        if (std::string(c.name).find("blank") != std::string::npos) { EXPECT_EQ(reason, "full_empty_or_parse_failed"); }
      }
    }
    // Only the compare cases record a JSON event; its first payload describes the safe stream and
    // the draft's 5 words.
    if (!d->jsonEvents.empty()) {
      EXPECT_EQ(d->jsonEvents[0].second, (Json{{"run_id", run.runID},
                                               {"stream_route", "hindi_polish"},
                                               {"stream_safe_update", true},
                                               {"draft_words", 5},
                                               {"risk_reasons", {"english_low_confidence"}}}));
    }
  }
}

TEST(HindiPolish, CompletionAppliesOrHandsOver) {
  const std::string draft = "please send report kya hai";
  DictationPayload risky = passPayload("please send report kya baat hai");
  risky.processor = "hindi-polish";
  risky.quality["hindi_risk"] = true;
  DictationPayload notRisky = risky;
  notRisky.quality.clear();
  DictationPayload riskyRefused = passPayload("hai hai hai hai hai hai hai hai");
  riskyRefused.quality["hindi_risk"] = true;
  // A risky result that is accepted is applied, whether replaced or only saved. A result that is
  // not risky, an empty result, an error, or a risky result that is refused hands over to the next
  // pass. An error or a refusal writes a skipped row first; the other two write none.
  const struct {
    const char* name;
    PassResult result;
    bool replaced;
    std::optional<std::string> status, errorType;  // none: no row
    bool handsOver;
  } cases[] = {
      {"risky and accepted: replaced", resultWith(risky), true, "hindi_polish_replaced", "", false},
      {"risky and accepted: saved", resultWith(risky), false, "hindi_polish_saved",
       "safe_replace_frontmost_mismatch", false},
      {"not risky: no row, hand-over", resultWith(notRisky), false, std::nullopt, std::nullopt, true},
      {"no payload, no error: no row, hand-over", resultWith(std::nullopt), false, std::nullopt, std::nullopt, true},
      {"error: skipped, hand-over", resultWith(std::nullopt, "tool broke"), false, "hindi_polish_skipped",
       "hindi_polish_error", true},
      {"risky but refused: skipped, hand-over", resultWith(riskyRefused), false, "hindi_polish_skipped", "", true},
  };
  for (const auto& c : cases) {
    for (const bool rescueOn : {true, false}) {
      // Cases that don't hand over behave the same with the rescue off, so they run only once.
      if (!c.handsOver && !rescueOn) continue;
      SCOPED_TRACE(std::string(c.name) + (rescueOn ? ", rescue on" : ", every later kind off"));
      PassRig rig;
      // Every later kind except the fallback rescue is switched off, so the rescue is the only
      // pass a hand-over can start.
      for (const char* off : {"PARLOWEN_HOTKEY_STRUCTURE", "PARLOWEN_HOTKEY_TERM_POLISH",
                              "PARLOWEN_HOTKEY_PROCESS_SECOND_PASS", "PARLOWEN_HOTKEY_FINALIZER"}) {
        rig.fakes.environment->set(off, "0");
      }
      rig.fakes.environment->set("PARLOWEN_HOTKEY_FALLBACK_RESCUE", rescueOn ? "1" : "0");
      auto d = rig.makePass();
      std::vector<BackgroundPolishAction> started;
      // Each job is replaced by a recorder, so a hand-over shows up as the action it started,
      // without running the real job.
      for (const auto action : BackgroundPolishPolicy::defaultOrder) {
        d->localServices.backgroundPolishJobs[action] = [&started, action](AppDelegate&,
                                                                           const AppDelegate::BackgroundPolishInputs&) {
          started.push_back(action);
          return AppDelegate::BackgroundPolishCompletion();
        };
      }
      d->attempts.push_back(passAttempt(c.replaced, c.replaced ? "unique_draft_match" : "frontmost_mismatch"));
      d->shell.hudStateLabel = std::make_shared<platform::app::Label>();
      d->shell.hudStateLabel->text = "WORK";
      const ActiveRun run = rig.run();
      const fs::path draftFile = AppDelegate::hindiPolishDraftFile(run.audioURL);
      std::ofstream(draftFile) << draft;
      auto in = passInputs(run, draft);
      // A draft the rescue's gate takes: the server skipped its own fallback.
      in.draftPayload.route = "fast_server_process_fallback_skipped";
      in.draftPayload.fallbackReason = "timeout";
      d->finishHindiPolish(in, c.result);
      const auto rows = rig.rows();
      if (c.status) {
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["status"], *c.status);
        EXPECT_EQ(rows[0]["error_type"], *c.errorType);
      } else {
        EXPECT_TRUE(rows.empty());
      }
      // The draft file is removed in every case, whether the result was applied or handed over.
      EXPECT_FALSE(fs::exists(draftFile));
      const bool applied = c.status && *c.status != "hindi_polish_skipped";
      EXPECT_EQ(d->shell.hudDualLanguageRoute, applied) << "the tint goes with an applied result, replaced or not";
      for (const auto& [name, fields] : d->events) EXPECT_NE(name, "background_hindi_polish_decision");
      const bool next = c.handsOver && rescueOn;
      EXPECT_EQ(started, next ? std::vector<BackgroundPolishAction>{BackgroundPolishAction::fallbackRescue}
                              : std::vector<BackgroundPolishAction>{});
      // The clip is deleted unless a following pass was started.
      EXPECT_EQ(fs::exists(run.audioURL), next) << "the clip stays only for a following pass";
      // The delegate stays in its finalizing state exactly when a following pass was started.
      EXPECT_EQ(d->localServices.isFinalizing, next);
      if (c.handsOver && !rescueOn) { EXPECT_TRUE(d->called("hideHUD")) << "the working HUD goes with the last pass"; }
    }
  }
}

// Whatever the processor, route or safe flag, a result that swaps Kubernetes for another word is
// refused. The short-audio fallback flag does not override that refusal.
TEST(HindiPolish, AResultThatDropsAProtectedTermIsNeverApplied) {
  PassRig rig;
  rig.writeDictionary("Kubernetes");
  auto d = rig.makePass();
  const std::string draft = "please send Kubernetes report kya hai";
  for (const auto& [processor, route, safe] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"hindi-polish", "hindi_polish", true}, {"x", "hindi_polish_changed", false},
           {"hindi-stream", "hindi_stream", true}, {"other", "other", false}}) {
    SCOPED_TRACE(processor + " " + route);
    DictationPayload kept = passPayload("please send Kubernetes report kya baat hai");
    kept.processor = processor;
    kept.route = route;
    kept.safeUpdate = safe;
    DictationPayload dropped = kept;
    dropped.text = "please send cooper report kya baat hai";
    EXPECT_TRUE(d->shouldUseHindiPolish(draft, kept));
    EXPECT_FALSE(d->shouldUseHindiPolish(draft, dropped));
    dropped.quality["short_audio_risk_fallback_selected"] = true;
    EXPECT_FALSE(d->shouldUseHindiPolish(draft, dropped));
  }
}

}  // namespace
