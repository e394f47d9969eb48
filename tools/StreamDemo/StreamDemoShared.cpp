#include "tools/StreamDemo/StreamDemoShared.hpp"

#include "Platform/Core/Error.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/Shared/Download/DownloadError.hpp"
#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"
#include "tools/ModelDownload.hpp"
#include "tools/ToolUsage.hpp"

#include <cstdio>
#include <stdexcept>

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

sonavek::StreamingModelVariant variantWhere(const std::function<bool(sonavek::StreamingModelVariant)>& matches) {
  for (const auto v : sonavek::StreamingModelVariants::allCases()) {
    if (matches(v)) return v;
  }
  throw std::logic_error("no streaming variant has this model set");
}

std::filesystem::path cacheFolder(sonavek::StreamingModelVariant variant) {
  namespace variants = sonavek::StreamingModelVariants;
  auto base = sonavek::MLModelConfigurationUtils::defaultModelsDirectory();
  // The end-of-utterance recogniser keeps its chunk sizes' sets under a
  // folder of their own.
  if (variants::engineFamily(variant) == variants::EngineFamily::parakeetEou) base /= "parakeet-eou-streaming";
  return base / sonavek::folderName(variants::repo(variant));
}

void loadThroughCache(const std::string& set, const std::filesystem::path& folder, const std::function<void()>& load) {
  // What the hub throws when it cannot deliver: its own download errors and
  // the transfer's (a connection refused, an HTTP status). Handed on as it
  // is, inside the error that names the set and its folder.
  try {
    load();
  } catch (const sonavek::DownloadError&) {
    tools::fetchModelSet(set, folder, [] { throw; });
  } catch (const platform::SystemError& e) {
    if (e.domain() != platform::domain::url && e.domain() != platform::domain::http) throw;
    tools::fetchModelSet(set, folder, [] { throw; });
  }
}

void loadThroughCache(sonavek::StreamingModelVariant variant, const std::function<void()>& load) {
  loadThroughCache(std::string(sonavek::StreamingModelVariants::rawValue(variant)), cacheFolder(variant), load);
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
