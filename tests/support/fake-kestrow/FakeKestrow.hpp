#pragma once

// fake-kestrow: a stand-in for the local runtime's interpreter in tests.
//
//   fake-kestrow -m parlowen.cli <subcommand> ...   the command-line tool
//   fake-kestrow -m parlowen.kestrow_server         the recognition server
//   fake-kestrow --whisper-server                   a whisper.cpp-style server
//
// Environment:
//   FAKE_KESTROW_JOURNAL   file that gets one JSON line per invocation and request
//   FAKE_KESTROW_SCENARIO  JSON file of scripted answers, read at every call:
//                          {"<subcommand or route>": [answer, ...]}; each call
//                          takes the next unused answer (the count is kept in
//                          "<scenario>.consumed"); without one the fake recognises
//   FAKE_KESTROW_PORT      the recognition server's port (default 8188)
//   FAKE_WHISPER_PORT      the whisper server's port (default 8178)
//   PARLOWEN_ANE_SIDECAR_BIN, PARLOWEN_ANE_MODEL_BUNDLE  the sidecar and the
//                          model set that recognise audio
//
// Answers of the tool: "exit", "stdout", "stderr", "delay" (seconds),
// "stdout_megabytes", "stderr_megabytes", "invalid_utf8", "hang".
// Answers of a route: "status", "body" (any JSON) or "raw_body" (text),
// "delay", "drop" (close without answering), "megabytes" (a body that large),
// "invalid_utf8", "hang".

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fakekestrow {

using Json = nlohmann::ordered_json;

/// Appends one JSON line to the journal, if one is named.
void journal(Json entry);
/// The variables the application sets for its children, as an object.
Json runtimeEnvironmentSnapshot();
/// The working folder.
std::string workingFolder();

/// The next scripted answer for `key`, if the scenario has one left.
std::optional<Json> nextScriptedAnswer(const std::string& key);

/// Transcripts of the audio files, in order, through the sidecar; an entry
/// is absent where the sidecar failed on that file. Throws std::runtime_error
/// when the sidecar cannot be used at all.
std::vector<std::optional<std::string>> recognise(const std::vector<std::filesystem::path>& files);

/// Joins the texts that exist with single blanks.
std::string joinTexts(const std::vector<std::optional<std::string>>& texts);

/// A recognition result object as the application's payload parser reads it.
Json resultObject(const std::string& text, const std::string& processor, const std::string& route, bool safeUpdate,
                  double seconds, Json quality = Json::object());

/// Bytes that are not UTF-8.
inline const std::string invalidUtf8 = std::string("\xff\xfe\xc3(", 4);

int runCli(const std::vector<std::string>& args);
int runServer(bool whisper);

}  // namespace fakekestrow
