#pragma once

// The routes of the runtime's server that the application calls, with the
// time-outs they are sent with (seconds).
namespace parlowen::kestrowroutes {

inline constexpr const char* englishStreamStart = "/english-stream/start";
inline constexpr const char* englishStreamPartial = "/english-stream/partial";
inline constexpr const char* englishStreamFinish = "/english-stream/finish";
inline constexpr const char* englishStreamWarm = "/english-stream/warm";
inline constexpr const char* hindiStreamStart = "/hindi-stream/start";
inline constexpr const char* hindiStreamWarm = "/hindi-stream/warm";
inline constexpr const char* hindiStreamFinish = "/hindi-stream/finish";
inline constexpr const char* hindiRisk = "/hindi-risk";
inline constexpr const char* processSecondPass = "/process-second-pass";
inline constexpr const char* hindiPolish = "/hindi-polish";
inline constexpr const char* warmup = "/warmup";
inline constexpr const char* health = "/health";
inline constexpr const char* inference = "/inference";
inline constexpr const char* learnEdit = "/learn-edit";

inline constexpr double englishStreamStartTimeout = 2;
inline constexpr double englishStreamPartialTimeout = 0.5;
/// Added to the finish time-out.
inline constexpr double englishStreamFinishExtraTimeout = 1;
inline constexpr double englishStreamWarmEagerTimeout = 90;
inline constexpr double englishStreamWarmTimeout = 1;
inline constexpr double hindiStreamStartTimeout = 2;
inline constexpr double hindiStreamWarmTimeout = 1;
/// Added to the finish and witness time-outs.
inline constexpr double hindiStreamFinishExtraTimeout = 1;
inline constexpr double hindiRiskTimeout = 2;
inline constexpr double processSecondPassDefaultTimeout = 5.5;
inline constexpr double hindiPolishDefaultTimeout = 4.2;
/// Lower bound of the two configurable pass time-outs.
inline constexpr double passMinimumTimeout = 1;
inline constexpr double warmupTimeout = 3;
inline constexpr double healthMaximumTimeout = 1.5;
inline constexpr double learnEditTimeout = 4;

}  // namespace parlowen::kestrowroutes
