/*
 * Tests LocalWhisperServerClient against a local FakeHttpServer, and against a ClosingTcpServer
 * that drops every connection. The tests cover host and scheme rules, no-speech text, truncation
 * detection, WAV duration, the exact multipart upload, how replies become a
 * LocalWhisperServerTranscript with its quality map, and how each failure surfaces. Endpoint
 * refusals are checked to happen before the clip is read or any connection is made. Transfer and
 * file failures are expected as platform::SystemError rather than LocalWhisperServerError. A
 * SteppingClock lets the time-out be measured against time spent reading the file.
 */
#include "ParlowenHotkeyCore/LocalWhisperServerClient.hpp"
#include "ParlowenHotkeyCore/MonoPCM16WAVWriter.hpp"
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Net/HttpClient.hpp"
#include "tests/support/FakeHttpServer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <thread>

using namespace parlowen;
using namespace std::chrono_literals;
using platform::net::Url;
using testsupport::ClosingTcpServer;
using testsupport::FakeHttpServer;
namespace fs = std::filesystem;

namespace {

/// A 16-bit mono WAV of `seconds` at a low rate, so long clips stay small.
fs::path writeClip(const std::string& name, double seconds, uint32_t rate = 1000) {
  const auto path = platform::paths::temporaryDirectory() / "clips" / name;
  MonoPCM16WAVWriter writer(path, rate);
  // All samples are zero. At the default 1000 Hz, 2.0 seconds is 2000 samples, or 4000 bytes of
  // data.
  writer.write(std::vector<int16_t>(static_cast<size_t>(std::llround(seconds * rate)), 0));
  // Closing fills in the header sizes. An unclosed clip keeps a data size of 0 there, as the
  // duration test below relies on.
  writer.close();
  return path;
}

/// A text of exactly `chars` characters in `words` words.
std::string textOf(int chars, int words) {
  // letters is chars less the words - 1 blanks, spread as evenly as possible. For textOf(100, 18)
  // there are 83 letters: 83 / 18 is 4 remainder 11, so the first 11 words get 5 letters and the
  // other 7 get 4.
  const int letters = chars - (words - 1);
  std::string out;
  for (int w = 0; w < words; ++w) {
    if (w) out += ' ';
    const int len = letters / words + (w < letters % words ? 1 : 0);
    // Each word is one letter repeated, the letter stepping with w modulo 26, so neighbouring
    // words differ.
    out += std::string(static_cast<size_t>(len), 'a' + static_cast<char>(w % 26));
  }
  return out;
}

// A key of another kind gives NaN, which fails any EXPECT_EQ against a number; a missing key
// throws from at().
double number(const JSONValueMap& q, const std::string& key) {
  const auto* v = q.at(key).asDouble();
  return v ? *v : NAN;
}
bool flag(const JSONValueMap& q, const std::string& key) { return *q.at(key).asBool(); }
std::string string(const JSONValueMap& q, const std::string& key) { return *q.at(key).asString(); }

// Returns the case of the LocalWhisperServerError that f throws. If f throws nothing, the test is
// marked failed and invalidURL is returned only so there is a value. Exceptions of other types
// pass through to the test.
template <typename F>
LocalWhisperServerError::Case clientErrorCase(F&& f) {
  try {
    f();
  } catch (const LocalWhisperServerError& e) {
    return e.errorCase();
  }
  ADD_FAILURE() << "no LocalWhisperServerError";
  return LocalWhisperServerError::Case::invalidURL;
}

// Each test gets its own fake server and a two-second clip. Tests either register routes on
// fake.server() and start it themselves, or call answer(), which does both for the inference
// route.
class LocalWhisperServerClientTest : public ::testing::Test {
 protected:
  FakeHttpServer fake;
  fs::path clip = writeClip("short.wav", 2.0);

  /// The inference route answers with `body` and `status`.
  void answer(std::string body, int status = 200, std::string type = "application/json") {
    // Captures by value, so the handler keeps its own copies of body, status and type after
    // answer() returns.
    fake.server().Post("/inference", [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    });
    fake.start();
  }
  Url endpoint(const std::string& host = "127.0.0.1") const {
    // Builds the inference URL on the fake's port; the dereference expects the parse to succeed.
    return *Url::parse("http://" + host + ":" + std::to_string(fake.port()) + "/inference");
  }
  // The 5-second time-out is the fixture's default for calls that are expected to finish.
  LocalWhisperServerTranscript transcribe() { return LocalWhisperServerClient::transcribe(clip, endpoint(), 5); }
};

}  // namespace

TEST(LocalWhisperServerClientRulesTest, LoopbackHosts) {
  struct Case {
    std::optional<std::string> host;
    bool loopback;
  } cases[] = {{"localhost", true},  {"LOCALHOST", true},  {"127.0.0.1", true}, {"::1", true},
               {"127.0.0.2", false}, {"0.0.0.0", false},   {"example.com", false}, {"[::1]", false},
               {"", false},          {std::nullopt, false}, {"localhost.", false}};
  // value_or prints an absent host as "-" in the failure output.
  for (const auto& c : cases) EXPECT_EQ(LocalWhisperServerClient::isLoopbackHost(c.host), c.loopback) << c.host.value_or("-");
}

// The clip path does not exist, so a client that read the file first would fail with a file error
// instead of nonLoopbackEndpoint. The listener counts any connection that is made.
TEST(LocalWhisperServerClientRulesTest, NonLoopbackIsRefusedBeforeAnythingIsReadOrSent) {
  ClosingTcpServer listener;
  const auto missing = platform::paths::temporaryDirectory() / "no-such-clip.wav";
  for (const std::string host : {"127.0.0.2", "0.0.0.0", "example.com"}) {
    const auto url = *Url::parse("http://" + host + ":" + std::to_string(listener.port()) + "/inference");
    try {
      LocalWhisperServerClient::transcribe(missing, url, 1);
      FAIL() << host;
    } catch (const LocalWhisperServerError& e) {
      EXPECT_EQ(e.errorCase(), LocalWhisperServerError::Case::nonLoopbackEndpoint);
      // For this case description() is expected to equal message().
      EXPECT_EQ(e.message(), "whisper.cpp server endpoint must be loopback");
      EXPECT_EQ(e.description(), e.message());
    }
    EXPECT_EQ(clientErrorCase([&] { LocalWhisperServerClient::health(url, 1); }),
              LocalWhisperServerError::Case::nonLoopbackEndpoint);
  }
  // Zero connections shows that both transcribe and health refused before connecting.
  EXPECT_EQ(listener.connections(), 0);
}

// Wrappers of brackets, angle tags, dashes or dots are expected to be ignored, along with case and
// inner whitespace, so "(Music)" and "  no   speech\tdetected " both count as no speech. A marker
// followed by other words, as in "music please", does not. "blank_" counts but "silence!" does
// not, so which trailing characters are stripped differs.
TEST(LocalWhisperServerClientRulesTest, NoSpeechText) {
  struct Case {
    std::string text;
    bool noSpeech;
  } cases[] = {
      {"", true},          {" \n ", true},           {"[BLANK_AUDIO]", true},   {"(Music)", true},
      {"... silence ...", true}, {"<|NOSPEECH|>", true}, {"  no   speech\tdetected ", true}, {"{Inaudible}", true},
      {"- noise -", true}, {"music please", false},  {"hello", false},          {"blank_", true},
      {"silence!", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalWhisperServerClient::isNoSpeechText(c.text), c.noSpeech) << c.text;
}

// Clips under 18 seconds, or of unknown length, are never flagged, while 18.0 is. At 60 seconds,
// 300 characters are flagged with 50 words but not with 55, and 500 characters with 26 words but
// not 30, so both counts weigh in. The reason records the duration with one decimal place.
TEST(LocalWhisperServerClientRulesTest, CompletenessCheck) {
  struct Case {
    std::optional<double> duration;
    int chars;
    int words;
    std::string reason;
  } cases[] = {
      {30.0, 100, 18, "suspected_truncated_server_output:duration=30.0,chars=100,words=18"},
      {60.0, 300, 50, "suspected_truncated_server_output:duration=60.0,chars=300,words=50"},
      {60.0, 300, 55, ""},
      {60.0, 500, 30, ""},
      {60.0, 500, 26, "suspected_truncated_server_output:duration=60.0,chars=500,words=26"},
      {17.9, 5, 1, ""},
      {std::nullopt, 5, 1, ""},
      {18.0, 119, 30, "suspected_truncated_server_output:duration=18.0,chars=119,words=30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalWhisperServerClient::completenessFallbackReason(c.duration, textOf(c.chars, c.words)), c.reason)
        << c.chars << "/" << c.words;
  }
  // A blank text gives no reason, even for a long clip.
  EXPECT_EQ(LocalWhisperServerClient::completenessFallbackReason(60.0, "   "), "");
}

TEST(LocalWhisperServerClientRulesTest, AudioDurationOfWAVFiles) {
  // 16000 Hz for 2.5 seconds is 40000 samples, and the duration comes back exactly.
  EXPECT_DOUBLE_EQ(*LocalWhisperServerClient::audioDurationSeconds(writeClip("d.wav", 2.5, 16000)), 2.5);
  // A missing file, or one that is not RIFF, gives no duration rather than throwing.
  EXPECT_FALSE(LocalWhisperServerClient::audioDurationSeconds(platform::paths::temporaryDirectory() / "none.wav"));
  const auto text = platform::paths::temporaryDirectory() / "not-audio.wav";
  platform::files::writeAtomically(text, std::string("this is not a RIFF file at all, not even close"));
  EXPECT_FALSE(LocalWhisperServerClient::audioDurationSeconds(text));
  // A clip still being written (data size 0 in its header) counts what is there.
  const auto open = platform::paths::temporaryDirectory() / "open.wav";
  MonoPCM16WAVWriter writer(open, 1000);
  writer.write(std::vector<int16_t>(1500, 0));
  // 1500 samples at 1000 Hz must read as 1.5 seconds, even though the header still says 0.
  EXPECT_DOUBLE_EQ(*LocalWhisperServerClient::audioDurationSeconds(open), 1.5);
}

TEST_F(LocalWhisperServerClientTest, MultipartBodyHasTheExactBytes) {
  answer(R"({"text":"ok"})");
  // These raw bytes are what the file part of the body must carry unchanged.
  const auto bytes = platform::files::readText(clip);
  LocalWhisperServerClient::transcribe(clip, endpoint(), 5);
  ASSERT_EQ(fake.requests().size(), 1u);
  const auto request = fake.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/inference");
  const std::string type = request.header("Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  const std::string boundary = type.substr(prefix.size());
  // The boundary is the fixed prefix plus 36 characters, the length of a textual UUID. The check
  // below allows only uppercase hex digits and dashes.
  ASSERT_EQ(boundary.size(), std::string("ParlowenBoundary-").size() + 36);
  EXPECT_EQ(boundary.rfind("ParlowenBoundary-", 0), 0u);
  // 17 is the length of "ParlowenBoundary-".
  const std::string uuid = boundary.substr(17);
  EXPECT_EQ(uuid.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << uuid;
  // The parts come in a fixed order: response_format json, temperature 0.0, translate true, then
  // the file with its own name and type audio/wav. The body ends with the closing delimiter.
  const std::string expected =
      "--" + boundary + "\r\n" +
      "Content-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n" +
      "--" + boundary + "\r\n" +
      "Content-Disposition: form-data; name=\"temperature\"\r\n\r\n0.0\r\n" +
      "--" + boundary + "\r\n" +
      "Content-Disposition: form-data; name=\"translate\"\r\n\r\ntrue\r\n" +
      "--" + boundary + "\r\n" +
      "Content-Disposition: form-data; name=\"file\"; filename=\"short.wav\"\r\n" +
      "Content-Type: audio/wav\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(request.body, expected);
}

// The text is trimmed. With no raw_text in the reply, rawText is expected to equal the trimmed
// text, and engine, processor and route take their defaults.
TEST_F(LocalWhisperServerClientTest, PlainReplyIsGraded) {
  answer(R"({"text":"  hello \n"})");
  const auto t = transcribe();
  EXPECT_EQ(t.text, "hello");
  EXPECT_EQ(t.rawText, "hello");
  EXPECT_EQ(t.engine, "local.server.native");
  EXPECT_EQ(t.processor, "none");
  EXPECT_EQ(t.route, "fast_server_native");
  EXPECT_EQ(t.fallbackReason, "");
  EXPECT_GE(t.seconds, 0);
  // seconds must already be rounded to whole milliseconds.
  EXPECT_EQ(t.seconds, std::round(t.seconds * 1000) / 1000);
  EXPECT_FALSE(flag(t.quality, "blank_or_no_speech"));
  EXPECT_FALSE(flag(t.quality, "degenerate"));
  EXPECT_EQ(number(t.quality, "char_count"), 5);
  EXPECT_EQ(string(t.quality, "route"), "fast_server_native");
  EXPECT_EQ(number(t.quality, "audio_duration_seconds"), 2.0);
  // The client's own quality map holds exactly these five keys.
  EXPECT_EQ(t.quality.size(), 5u);
  // encode() uses the names rawText and fallbackReason and keeps quality as a nested object.
  const auto json = t.encode();
  EXPECT_EQ(json["rawText"], "hello");
  EXPECT_EQ(json["fallbackReason"], "");
  EXPECT_EQ(json["quality"]["char_count"], 5.0);
}

// Server strings are trimmed, except raw_text, which is kept as sent. Server quality entries are
// laid over the client's own: bool, number and string values add or replace keys, route included,
// while null, array and object values are dropped.
TEST_F(LocalWhisperServerClientTest, ServerFieldsAndQualityAreLaidOver) {
  answer(R"({"text":"hi there","raw_text":" hi there ","engine":"  kestrow.parakeet ","processor":"ane",
             "route":" server_x ","quality":{"degenerate":false,"risk":0.2,"notes":null,"tags":["a"],
             "route":"server_route","nested":{"a":1},"flagged":true,"label":"x"}})");
  const auto t = transcribe();
  EXPECT_EQ(t.rawText, " hi there ");
  EXPECT_EQ(t.engine, "kestrow.parakeet");
  EXPECT_EQ(t.processor, "ane");
  EXPECT_EQ(t.route, "server_x");
  EXPECT_FALSE(flag(t.quality, "degenerate"));
  EXPECT_EQ(number(t.quality, "risk"), 0.2);
  EXPECT_TRUE(flag(t.quality, "flagged"));
  EXPECT_EQ(string(t.quality, "label"), "x");
  EXPECT_EQ(string(t.quality, "route"), "server_route");
  EXPECT_FALSE(t.quality.contains("notes"));
  EXPECT_FALSE(t.quality.contains("tags"));
  EXPECT_FALSE(t.quality.contains("nested"));
}

// Blank strings, a number where a string belongs, and a null raw_text all fall back: engine, route
// and processor to their defaults, and rawText to the text.
TEST_F(LocalWhisperServerClientTest, BlankServerStringsFallBackToDefaults) {
  answer(R"({"text":"hello","engine":"   ","route":"","processor":7,"raw_text":null})");
  const auto t = transcribe();
  EXPECT_EQ(t.engine, "local.server.native");
  EXPECT_EQ(t.route, "fast_server_native");
  EXPECT_EQ(t.processor, "none");
  EXPECT_EQ(t.rawText, "hello");
}

TEST_F(LocalWhisperServerClientTest, MissingNullOrNonStringText) {
  // The handler reads reply by reference, so each loop round changes the answer without restarting
  // the server. A non-object quality is ignored, and a missing or null text ends as empty text,
  // marked blank and degenerate, with zero characters.
  std::string reply;
  fake.server().Post("/inference", [&](const httplib::Request&, httplib::Response& res) { res.set_content(reply, "application/json"); });
  fake.start();
  // A null text is no text, not the word "null".
  for (const char* body : {R"({"quality":"not an object"})", R"({"text":null})", R"({"text":null,"raw_text":null})"}) {
    SCOPED_TRACE(body);
    reply = body;
    auto t = transcribe();
    EXPECT_EQ(t.text, "");
    EXPECT_EQ(t.rawText, "");
    EXPECT_TRUE(flag(t.quality, "blank_or_no_speech"));
    EXPECT_TRUE(flag(t.quality, "degenerate"));
    EXPECT_EQ(number(t.quality, "char_count"), 0);
  }
}

// A JSON number in text is used in its JSON form, so 42 gives "42".
TEST_F(LocalWhisperServerClientTest, NumberTextIsUsedInItsTextualForm) {
  answer(R"({"text":42})");
  EXPECT_EQ(transcribe().text, "42");
}

// A 30-second clip with 100 characters in 18 words is flagged. The flag appends
// _process_fallback_skipped to both the server route and the quality map's own route, and appends
// the reason and a marker to the engine, each after a bar.
TEST_F(LocalWhisperServerClientTest, TruncatedLongClipIsFlagged) {
  clip = writeClip("long.wav", 30.0);
  answer(nlohmann::json{{"text", textOf(100, 18)}, {"route", "server_x"}}.dump());
  const auto t = transcribe();
  const std::string reason = "suspected_truncated_server_output:duration=30.0,chars=100,words=18";
  EXPECT_EQ(t.fallbackReason, reason);
  EXPECT_EQ(t.route, "server_x_process_fallback_skipped");
  EXPECT_EQ(string(t.quality, "route"), "fast_server_native_process_fallback_skipped");
  EXPECT_EQ(t.engine, "local.server.native|fallback_reason=" + reason + "|process_fallback_skipped");
  EXPECT_EQ(number(t.quality, "audio_duration_seconds"), 30.0);
}

// The 500 reply's body is trimmed into the message, while body() keeps it as sent.
TEST_F(LocalWhisperServerClientTest, HttpStatusMessages) {
  fake.server().Post("/inference", [](const httplib::Request& req, httplib::Response& res) {
    const auto kind = req.get_header_value("X-Test");
    (void)kind;
    res.status = 500;
    res.set_content(" internal error\n", "text/plain");
  });
  fake.start();
  try {
    transcribe();
    FAIL();
  } catch (const LocalWhisperServerError& e) {
    EXPECT_EQ(e.errorCase(), LocalWhisperServerError::Case::httpStatus);
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(e.message(), "whisper.cpp server returned HTTP 500: internal error");
    EXPECT_EQ(e.body(), " internal error\n");
  }
}

// A missing or blank body leaves the message ending at the code. A 300-character body is cut to
// its first 240 characters in the message, while body() keeps all 300.
TEST(LocalWhisperServerErrorTest, Messages) {
  EXPECT_EQ(LocalWhisperServerError::httpStatus(404, std::nullopt).message(), "whisper.cpp server returned HTTP 404");
  EXPECT_EQ(LocalWhisperServerError::httpStatus(404, " \n").message(), "whisper.cpp server returned HTTP 404");
  const std::string longBody = std::string(300, 'x');
  const auto e = LocalWhisperServerError::httpStatus(503, longBody);
  EXPECT_EQ(e.message(), "whisper.cpp server returned HTTP 503: " + std::string(240, 'x'));
  EXPECT_EQ(e.body(), longBody);
  EXPECT_EQ(LocalWhisperServerError::invalidJSON().message(), "whisper.cpp server returned invalid JSON");
  EXPECT_EQ(LocalWhisperServerError::invalidURL().message(), "whisper.cpp server endpoint URL is invalid");
  EXPECT_EQ(LocalWhisperServerError::requestTimedOut().message(), "whisper.cpp server request timed out");
  EXPECT_EQ(LocalWhisperServerError::requestTimedOut().caseName(), "requestTimedOut");
}

// An empty error body comes back as no body at all, not as an empty string.
TEST_F(LocalWhisperServerClientTest, EmptyErrorBodyEndsTheMessageAfterTheCode) {
  answer("", 404, "text/plain");
  try {
    transcribe();
    FAIL();
  } catch (const LocalWhisperServerError& e) {
    EXPECT_EQ(e.message(), "whisper.cpp server returned HTTP 404");
    EXPECT_FALSE(e.body());
  }
}

// A reply that is valid JSON but not an object is the client's own invalidJSON case.
TEST_F(LocalWhisperServerClientTest, ArrayReplyIsInvalidJSON) {
  answer(R"(["text"])");
  EXPECT_EQ(clientErrorCase([&] { transcribe(); }), LocalWhisperServerError::Case::invalidJSON);
}

// An empty body is also the client's invalidJSON, not a parser error.
TEST_F(LocalWhisperServerClientTest, EmptyReplyIsInvalidJSON) {
  answer("", 200, "application/json");
  EXPECT_EQ(clientErrorCase([&] { transcribe(); }), LocalWhisperServerError::Case::invalidJSON);
}

// Unparseable text must surface as the parser's platform::Error with case invalidJSON. The
// client's error type is caught first so the two cannot be confused.
TEST_F(LocalWhisperServerClientTest, MalformedJSONIsTheParsersError) {
  answer(R"({"text": "unterminated)");
  try {
    transcribe();
    FAIL();
  } catch (const LocalWhisperServerError&) {
    FAIL() << "expected the parser's own error";
  } catch (const platform::Error& e) {
    EXPECT_EQ(e.caseName(), "invalidJSON");
  }
}

// 100000 opening and 100000 closing brackets nest one array that deep, and the parser's
// invalidJSON is expected.
TEST_F(LocalWhisperServerClientTest, DeeplyNestedReplyIsTheParsersError) {
  // Deep enough to overflow the stack of a recursive walk of the value.
  answer("{\"text\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
  try {
    transcribe();
    FAIL() << "a nested reply was accepted";
  } catch (const LocalWhisperServerError&) {
    FAIL() << "expected the parser's own error";
  } catch (const platform::Error& e) {
    EXPECT_EQ(e.caseName(), "invalidJSON");
  }
}

// Both handlers block in waitForRelease(10s). With 0.05-second time-outs, transcribe and health
// must both give requestTimedOut well before the handlers answer.
TEST_F(LocalWhisperServerClientTest, SlowServerTimesOut) {
  fake.server().Post("/inference", [this](const httplib::Request&, httplib::Response& res) {
    fake.waitForRelease(10s);
    res.set_content(R"({"text":"late"})", "application/json");
  });
  fake.server().Get("/health", [this](const httplib::Request&, httplib::Response& res) {
    fake.waitForRelease(10s);
    res.set_content("ok", "text/plain");
  });
  fake.start();
  EXPECT_EQ(clientErrorCase([&] { LocalWhisperServerClient::transcribe(clip, endpoint(), 0.05); }),
            LocalWhisperServerError::Case::requestTimedOut);
  EXPECT_EQ(clientErrorCase([&] { LocalWhisperServerClient::health(endpoint(), 0.05); }),
            LocalWhisperServerError::Case::requestTimedOut);
}

TEST_F(LocalWhisperServerClientTest, HugeTimeOutsDoNotExpireEarly) {
  // The server takes a moment; a time-out far beyond any real wait must not
  // turn into an immediate one.
  fake.server().Post("/inference", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(100ms);
    res.set_content(R"({"text":"late but fine"})", "application/json");
  });
  fake.server().Get("/health", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(100ms);
    res.set_content("ok", "text/plain");
  });
  fake.start();
  // Each of these values holds more seconds than a 64-bit nanosecond count can represent, yet each
  // call must still wait out the 100 ms reply.
  for (const double timeout : {1e300, 1e17, std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(LocalWhisperServerClient::transcribe(clip, endpoint(), timeout).text, "late but fine") << timeout;
    EXPECT_NO_THROW(LocalWhisperServerClient::health(endpoint(), timeout)) << timeout;
  }
}

// A dropped connection surfaces as the transfer's own SystemError, in the url domain with
// networkConnectionLost, not wrapped in the client's error.
TEST(LocalWhisperServerClientTransferTest, DroppedConnectionPassesTheTransferErrorThrough) {
  ClosingTcpServer closer;
  const auto clip = writeClip("dropped.wav", 1.0);
  try {
    LocalWhisperServerClient::transcribe(clip, *Url::parse(closer.url("/inference")), 5);
    FAIL();
  } catch (const platform::SystemError& e) {
    EXPECT_EQ(e.domain(), platform::domain::url);
    EXPECT_EQ(e.code(), platform::urlcode::networkConnectionLost);
  }
}

// A missing clip gives a file-domain SystemError and no request reaches the server, so the file is
// read before anything is sent.
TEST(LocalWhisperServerClientTransferTest, UnreadableAudioIsTheFileError) {
  FakeHttpServer fake;
  fake.server().Post("/inference", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  fake.start();
  try {
    LocalWhisperServerClient::transcribe(platform::paths::temporaryDirectory() / "missing.wav",
                                         *Url::parse(fake.url("/inference")), 5);
    FAIL();
  } catch (const platform::SystemError& e) {
    EXPECT_EQ(e.domain(), platform::domain::file);
  }
  EXPECT_TRUE(fake.requests().empty());
}

// The host is spelled in capitals and the URL carries a query. Health must still accept the host
// as loopback and ask GET /health on the same port, with the query dropped.
TEST_F(LocalWhisperServerClientTest, HealthAsksForTheHealthRouteOnTheSameHostAndPort) {
  fake.server().Get("/health", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  fake.start();
  const auto url = *Url::parse("http://LOCALHOST:" + std::to_string(fake.port()) + "/inference?lang=en");
  EXPECT_NO_THROW(LocalWhisperServerClient::health(url, 2));
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].method, "GET");
  EXPECT_EQ(fake.requests()[0].path, "/health");
  EXPECT_EQ(fake.requests()[0].query, "");
}

// An error status from /health raises the same HTTP-status message as transcribe, body included.
TEST_F(LocalWhisperServerClientTest, HealthFailsOnAnErrorStatus) {
  fake.server().Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("loading", "text/plain");
  });
  fake.start();
  try {
    LocalWhisperServerClient::health(endpoint(), 2);
    FAIL();
  } catch (const LocalWhisperServerError& e) {
    EXPECT_EQ(e.message(), "whisper.cpp server returned HTTP 503: loading");
  }
}

namespace {
// Lists files in the temporary directory whose names start like probe clips, so tests can check
// that probe() leaves none behind.
std::vector<fs::path> probeClips() {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(platform::paths::temporaryDirectory())) {
    if (entry.path().filename().string().rfind("parlowen-kestrow-probe-", 0) == 0) out.push_back(entry.path());
  }
  return out;
}
}  // namespace

// probe() writes a tone clip, sends it and removes it. The WAV is then read back from the body: 44
// header bytes plus 6400 data bytes, which is 3200 samples.
TEST_F(LocalWhisperServerClientTest, ProbeSendsTheToneClipAndRemovesIt) {
  answer(R"({"text":"you"})");
  const auto t = LocalWhisperServerClient::probe(endpoint(), 5);
  EXPECT_EQ(t.text, "you");
  EXPECT_TRUE(probeClips().empty());
  const auto body = fake.requests().at(0).body;
  const auto nameAt = body.find("filename=\"parlowen-kestrow-probe-");
  ASSERT_NE(nameAt, std::string::npos);
  const auto dataAt = body.find("\r\n\r\nRIFF");
  ASSERT_NE(dataAt, std::string::npos);
  const std::string wav = body.substr(dataAt + 4, 44 + 6400);
  // Reads a little-endian 32-bit value at a byte offset of the WAV.
  const auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(wav[at]) | static_cast<uint8_t>(wav[at + 1]) << 8 |
                                 static_cast<uint8_t>(wav[at + 2]) << 16 | static_cast<uint8_t>(wav[at + 3]) << 24);
  };
  // Offset 4 holds the RIFF size, 36 plus the data size, so 6436. Offset 28 holds the byte rate,
  // 16000 Hz times 2 bytes, so 32000. Offset 40 holds the data size, 6400.
  EXPECT_EQ(u32(4), 6436u);
  EXPECT_EQ(u32(28), 32000u);
  EXPECT_EQ(u32(40), 6400u);
  // Each sampled index must equal a 440 Hz sine at 16 kHz, scaled by 1600 and rounded. 3200
  // samples make 0.2 seconds.
  for (int i : {0, 1, 9, 10, 3199}) {
    const auto s = static_cast<int16_t>(static_cast<uint8_t>(wav[44 + 2 * i]) | static_cast<uint8_t>(wav[45 + 2 * i]) << 8);
    EXPECT_EQ(s, static_cast<int16_t>(std::round(std::sin(2 * M_PI * 440 * i / 16000.0) * 1600))) << i;
  }
  // Only the closing delimiter may follow the clip; it is built from the boundary on the body's
  // first line.
  EXPECT_EQ(body.substr(dataAt + 4 + 44 + 6400), "\r\n--" + body.substr(2, body.find("\r\n") - 2) + "--\r\n");
}

// A failed request must still remove the probe clip.
TEST_F(LocalWhisperServerClientTest, ProbeRemovesTheClipOnFailureToo) {
  answer("oops", 500, "text/plain");
  EXPECT_THROW(LocalWhisperServerClient::probe(endpoint(), 5), LocalWhisperServerError);
  EXPECT_TRUE(probeClips().empty());
}

// Every scheme except http is refused as invalidURL by both transcribe and health, and nothing is
// read or connected. The scheme test ignores case, since HTTP passes.
TEST(LocalWhisperServerClientRulesTest, OnlyPlainHTTPEndpointsAreUsed) {
  // Nothing is read (the clip does not exist) and nothing connects.
  ClosingTcpServer listener;
  const auto missing = platform::paths::temporaryDirectory() / "no-such-clip.wav";
  for (const std::string scheme : {"gopher", "dict", "telnet", "ftp", "https", "ws"}) {
    const auto url = *Url::parse(scheme + "://127.0.0.1:" + std::to_string(listener.port()) + "/inference");
    EXPECT_FALSE(LocalWhisperServerClient::isHTTPEndpoint(url)) << scheme;
    EXPECT_EQ(clientErrorCase([&] { LocalWhisperServerClient::transcribe(missing, url, 1); }),
              LocalWhisperServerError::Case::invalidURL) << scheme;
    EXPECT_EQ(clientErrorCase([&] { LocalWhisperServerClient::health(url, 1); }),
              LocalWhisperServerError::Case::invalidURL) << scheme;
  }
  EXPECT_EQ(listener.connections(), 0);
  EXPECT_TRUE(LocalWhisperServerClient::isHTTPEndpoint(*Url::parse("HTTP://127.0.0.1:8188/inference")));
}

// In the filename parameter, CR, LF and double quotes are expected percent-encoded, so no name can
// end the header line or the quoted value. Other characters, non-ASCII letters and a bare percent
// included, pass through unchanged.
TEST_F(LocalWhisperServerClientTest, FileNamesCannotBreakOutOfThePartHeader) {
  answer(R"({"text":"ok"})");
  struct Case {
    std::string name;
    std::string sent;
  } cases[] = {
      {"a\r\nContent-Type: text-html\r\n\r\nx.wav", "a%0D%0AContent-Type: text-html%0D%0A%0D%0Ax.wav"},
      {"q\"; name=\"response_format.wav", "q%22; name=%22response_format.wav"},
      {"line\nfeed\r.wav", "line%0Afeed%0D.wav"},
      {"plain \u00fcn\u00efcode 100%.wav", "plain \u00fcn\u00efcode 100%.wav"},
  };
  const auto dir = platform::paths::temporaryDirectory() / "named-clips";
  fs::create_directories(dir);
  const std::string audio = platform::files::readText(clip);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    EXPECT_EQ(LocalWhisperServerClient::multipartFileName(c.name), c.sent);
    const auto path = dir / c.name;
    // The clip is copied under the odd name so that this name is what gets sent; overwriting lets
    // the folder be reused.
    fs::copy_file(clip, path, fs::copy_options::overwrite_existing);
    EXPECT_EQ(LocalWhisperServerClient::transcribe(path, endpoint(), 5).text, "ok");
    // What a form parser sees: four parts, the last with exactly two header
    // lines and the clip as its content.
    const std::string body = fake.requests().back().body;
    const std::string delimiter = body.substr(0, body.find("\r\n"));
    std::vector<std::string> parts;
    // Splits the body at CRLF plus the delimiter taken from its first line, skipping the CRLF
    // after each delimiter. The closing "--" delimiter also matches, so four parts are collected.
    for (size_t at = delimiter.size(), next; (next = body.find("\r\n" + delimiter, at)) != std::string::npos;
         at = next + 2 + delimiter.size()) {
      parts.push_back(body.substr(at + 2, next - at - 2));
    }
    ASSERT_EQ(parts.size(), 4u);
    const std::string& file = parts[3];
    const auto headerEnd = file.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos);
    EXPECT_EQ(file.substr(0, headerEnd),
              "Content-Disposition: form-data; name=\"file\"; filename=\"" + c.sent + "\"\r\nContent-Type: audio/wav");
    EXPECT_EQ(file.substr(headerEnd + 4), audio);
  }
}

// Both a 200 and a 500 reply of this size must fail with the URL-domain
// dataLengthExceedsMaximumCode, so error replies are capped as well.
TEST_F(LocalWhisperServerClientTest, OverlongReplyIsCutOff) {
  // A reply one byte over the limit, as a success and as an error status.
  std::string body = R"({"text":")";
  // The filler is the limit less the prefix less one, so with the two closing characters the body
  // comes to one byte over.
  body += std::string(LocalWhisperServerClient::maximumReplyBytes - body.size() - 1, 'a');
  body += R"("})";
  ASSERT_EQ(body.size(), LocalWhisperServerClient::maximumReplyBytes + 1);
  int status = 200;
  fake.server().Post("/inference", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  });
  fake.start();
  for (const int s : {200, 500}) {
    status = s;
    try {
      transcribe();
      ADD_FAILURE() << "no error for status " << s;
    } catch (const platform::SystemError& e) {
      EXPECT_EQ(e.domain(), platform::domain::url);
      EXPECT_EQ(e.code(), platform::net::dataLengthExceedsMaximumCode);
    }
  }
}

// A FIFO, /dev/zero, a directory and a sparse file one byte over maximumUploadBytes must each fail
// with a file-domain error naming that path, and nothing may be sent.
TEST_F(LocalWhisperServerClientTest, UploadsOnlyRegularFilesOfAtMostWAVSize) {
  answer(R"({"text":"ok"})");
  const auto dir = platform::paths::temporaryDirectory() / "odd-uploads";
  fs::create_directories(dir);
  const auto fifo = dir / "fifo.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Bigger than any WAV file can be, and sparse, so it costs no disk.
  const auto huge = dir / "huge.wav";
  fs::copy_file(clip, huge);
  fs::resize_file(huge, LocalWhisperServerClient::maximumUploadBytes + 1);
  for (const fs::path& path : {fifo, fs::path("/dev/zero"), dir, huge}) {
    SCOPED_TRACE(path);
    // Each call runs on its own thread with a 30-second wait, so a read that blocks shows as a
    // failure instead of hanging the test.
    auto call = std::async(std::launch::async, [&] { LocalWhisperServerClient::transcribe(path, endpoint(), 5); });
    if (call.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the upload is still reading";
      // Lets a reader that waits on the FIFO see its end.
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    }
    try {
      call.get();
      ADD_FAILURE() << "uploaded";
    } catch (const platform::SystemError& e) {
      EXPECT_EQ(e.domain(), platform::domain::file);
      EXPECT_EQ(e.path(), path.string());
    }
  }
  EXPECT_TRUE(fake.requests().empty());
  // A file at the limit is not refused for its size.
  fs::resize_file(huge, 1024);
  EXPECT_EQ(LocalWhisperServerClient::transcribe(huge, endpoint(), 5).text, "ok");
}

namespace {
/// A clock whose monotonic time moves on by `step` at every look, as if each
/// piece of work between two looks took that long.
class SteppingClock : public platform::Clock {
 public:
  explicit SteppingClock(std::chrono::milliseconds step) : step_(step) {}
  platform::WallClock::time_point now() const override { return platform::WallClock::now(); }
  platform::SteadyClock::time_point monotonicNow() const override { return at_ += step_; }
  void sleep(std::chrono::nanoseconds, std::stop_token) override {}

 private:
  std::chrono::milliseconds step_;
  // Mutable because monotonicNow() is const; the counter starts at the clock's epoch.
  mutable platform::SteadyClock::time_point at_{};
};
}  // namespace

// A 100-second clip at 16 kHz holds 3.2 million bytes of data. At 1 ms per look the upload fits in
// ten seconds. At 4 s per look it does not, and requestTimedOut comes before any request is made,
// since the request count stays at one.
TEST_F(LocalWhisperServerClientTest, TimeOutCoversReadingTheFile) {
  answer(R"({"text":"ok"})");
  clip = writeClip("three-megabytes.wav", 100.0, 16000);
  // Quick reads fit in the time-out; reads of four seconds a megabyte do not
  // fit in ten seconds, and the request is never sent.
  EXPECT_EQ(LocalWhisperServerClient::transcribe(clip, endpoint(), 10, SteppingClock(1ms)).text, "ok");
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(clientErrorCase([&] { LocalWhisperServerClient::transcribe(clip, endpoint(), 10, SteppingClock(4s)); }),
            LocalWhisperServerError::Case::requestTimedOut);
  EXPECT_EQ(fake.requests().size(), 1u);
}
