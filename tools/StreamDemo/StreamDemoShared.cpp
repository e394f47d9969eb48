#include "tools/StreamDemo/StreamDemoShared.hpp"

#include "Platform/Core/Error.hpp"
#include "tools/ToolUsage.hpp"

#include <cstdio>

namespace streamdemo {

int usageError(std::string_view usage, const std::string& problem) {
  return tools::usageError(usage, "stream-demo", problem);
}

std::string argumentProblem(const std::string& argument, std::initializer_list<std::string_view> valueOptions,
                            const std::optional<std::filesystem::path>& file) {
  for (const auto option : valueOptions) {
    if (argument == option) return std::string(option) + " needs a value";
  }
  if (!argument.empty() && argument[0] == '-') return "unknown option " + argument;
  return "one audio file only: \"" + (file ? file->string() : std::string()) + "\" and \"" + argument +
         "\" were given";
}

std::string unknownValue(std::string_view option, const std::string& value, std::string_view known) {
  std::string text = "unknown " + std::string(option) + " \"" + value + "\"";
  if (!known.empty()) text += " (known: " + std::string(known) + ")";
  return text;
}

int failure(const std::exception& error) {
  std::string text = platform::describeException(error);
  // A case whose diagnostic form is its bare name says why only in its
  // message: audio refused for a NaN or infinite sample ("invalidAudioData")
  // names the file and the frame there.
  if (const auto* e = dynamic_cast<const platform::Error*>(&error); e && text == e->caseName()) {
    text += ": " + e->message();
  }
  std::fprintf(stderr, "stream-demo: %s\n", text.c_str());
  return 1;
}

}  // namespace streamdemo
