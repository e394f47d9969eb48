/*
 * Tests ProgressEmitter sessions and ASRPerformanceMetrics. An emitter session streams clamped
 * progress values, and finishing or failing the session ends the stream. The metrics tests cover
 * the summary text and a JSON round trip with required keys.
 */
#include "Sonavek/ASR/Parakeet/ASRPerformanceMetrics.hpp"
#include "Sonavek/ASR/Parakeet/ProgressEmitter.hpp"

#include "Platform/Core/JsonDecoding.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

using namespace sonavek;

namespace {
// Reads until the stream ends, so it only returns once the session has been finished.
std::vector<double> drain(ProgressEmitter::Stream s) {
  std::vector<double> v;
  for (double x : s) v.push_back(x);
  return v;
}
}  // namespace

TEST(ProgressEmitterTest, SessionStartsAtZeroClampsAndEndsAtOne) {
  ProgressEmitter e;
  e.report(0.5);  // idle: lost
  auto s = e.ensureSession();
  // A second ensureSession while active joins the same stream and does not queue another 0.0.
  auto again = e.ensureSession();  // same session, 0.0 delivered once
  e.report(-0.5);
  e.report(0.3);
  e.report(1.7);
  e.finishSession();
  // Trace: 0.0 at session start, -0.5 clamped to 0.0, 0.3 unchanged, 1.7 clamped to 1.0, then a
  // closing 1.0 from finishSession.
  EXPECT_EQ(drain(s), (std::vector<double>{0.0, 0.0, 0.3, 1.0, 1.0}));
  // again shares the stream that drain already emptied, so it yields nothing.
  EXPECT_FALSE(again.next());
  EXPECT_FALSE(e.isActive());

  e.finishSession();  // idle: nothing happens
  e.report(0.9);
  // The 0.9 reported while idle was dropped, so the new session holds only its starting 0.0.
  auto next = e.ensureSession();
  EXPECT_EQ(next.tryNext(), 0.0);
  EXPECT_FALSE(next.tryNext());
}

TEST(ProgressEmitterTest, FailEndsTheStreamWithTheErrorWithoutOne) {
  ProgressEmitter e;
  auto s = e.ensureSession();
  e.report(0.25);
  e.failSession(std::make_exception_ptr(std::runtime_error("decode failed")));
  EXPECT_EQ(s.next(), 0.0);
  EXPECT_EQ(s.next(), 0.25);
  // Queued values are delivered first, then the error is thrown, with no closing 1.0.
  EXPECT_THROW(s.next(), std::runtime_error);
  e.failSession(std::make_exception_ptr(std::runtime_error("idle")));  // harmless when idle
  EXPECT_FALSE(e.isActive());
}

TEST(ASRPerformanceMetricsTest, SummaryText) {
  // Times print with three decimals, RTFx and memory with one; a nullopt GPU value prints N/A.
  ASRPerformanceMetrics m{0.0123, 0.5, 0.25, 0.8, 37.5f, 812.3f, std::nullopt};
  EXPECT_EQ(m.summary(),
            "Performance Metrics:\n- Preprocessor: 0.012s\n- Encoder: 0.500s\n- Decoder: 0.250s\n"
            "- Total: 0.800s\n- RTFx: 37.5x real-time\n- Peak Memory: 812.3 MB\n- GPU Utilization: N/A");
  m.gpuUtilization = 12.34f;
  // 12.34 is printed with one decimal as 12.3%.
  EXPECT_EQ(m.summary().substr(m.summary().rfind('\n') + 1), "- GPU Utilization: 12.3%");
}

TEST(ASRPerformanceMetricsTest, JsonRoundTripAndRequiredKeys) {
  ASRPerformanceMetrics m{0.1, 0.2, 0.3, 0.6, 10.0f, 100.0f, std::nullopt};
  const auto j = m.toJson();
  // Six keys because a nullopt gpuUtilization is omitted rather than written as null.
  ASSERT_EQ(j.size(), 6u);
  EXPECT_EQ(j.begin().key(), "preprocessorTime");  // field order
  EXPECT_FALSE(j.contains("gpuUtilization"));
  EXPECT_EQ(ASRPerformanceMetrics::fromJson(j), m);

  auto extra = j;
  extra["unknown"] = 1;
  // Unknown keys and a null gpuUtilization are accepted and decode to the same value.
  extra["gpuUtilization"] = nullptr;
  EXPECT_EQ(ASRPerformanceMetrics::fromJson(extra), m);

  auto missing = j;
  missing.erase("rtfx");
  // A missing required key or a wrongly typed one throws DecodingError.
  EXPECT_THROW(ASRPerformanceMetrics::fromJson(missing), platform::json::DecodingError);
  auto wrong = j;
  wrong["encoderTime"] = "fast";
  EXPECT_THROW(ASRPerformanceMetrics::fromJson(wrong), platform::json::DecodingError);
}

TEST(ASRPerformanceMetricsTest, FloatsAreWrittenInTheirShortestForm) {
  ASRPerformanceMetrics m{0.5, 0.25, 0.125, 0.875, 37.3f, 812.3f, 12.34f};
  // Float fields are written in their shortest form, so 37.3f appears as 37.3 and not as its
  // widened double digits.
  EXPECT_EQ(m.toJson().dump(),
            "{\"preprocessorTime\":0.5,\"encoderTime\":0.25,\"decoderTime\":0.125,\"totalProcessingTime\":0.875,"
            "\"rtfx\":37.3,\"peakMemoryMB\":812.3,\"gpuUtilization\":12.34}");
  EXPECT_EQ(ASRPerformanceMetrics::fromJson(m.toJson()), m);
}
