#pragma once
// What every form of stream-demo shares: the forms themselves, how a wrong
// argument is told, and how a run that fails ends.

#include "Sonavek/Streaming/StreamingModelVariant.hpp"

#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

int runNemotronDemo(int argc, char** argv);            // NemotronDemo.cpp
int runNemotronMultilingualDemo(int argc, char** argv);  // NemotronMultilingualDemo.cpp
int runVariantDemo(int argc, char** argv);             // VariantDemo.cpp

namespace streamdemo {

/// "stream-demo: <problem>" (when there is one), then `usage`, on standard
/// error; the status to exit with (2).
int usageError(std::string_view usage, const std::string& problem = {});

/// What is wrong with `argument`, which no option of the form took: one of
/// `valueOptions` given last without its value, an option the form does not
/// know, or an audio file after `file`, the one already given.
std::string argumentProblem(const std::string& argument, std::initializer_list<std::string_view> valueOptions,
                            const std::optional<std::filesystem::path>& file);

/// `value`, given to `option`, is not one it knows; `known` lists those it
/// does, unless the usage lists them already (empty).
std::string unknownValue(std::string_view option, const std::string& value, std::string_view known);

/// The ready-made streaming variant for which `matches` holds (each form's
/// model set is one of them).
sonavek::StreamingModelVariant variantWhere(const std::function<bool(sonavek::StreamingModelVariant)>& matches);

/// The folder of the model cache that holds `variant`'s model set.
std::filesystem::path cacheFolder(sonavek::StreamingModelVariant variant);

/// Runs `load`, which loads a model set through the model cache, fetching
/// what is missing. When the hub could not deliver the set, the error names
/// the set (`set`, as the user knows it) and its cache `folder`, with the
/// hub's error nested; any other failure (a set that is there but does not
/// load, a vocabulary file that cannot be read) passes through unchanged.
void loadThroughCache(const std::string& set, const std::filesystem::path& folder, const std::function<void()>& load);

/// `loadThroughCache` for a ready-made streaming variant's set.
void loadThroughCache(sonavek::StreamingModelVariant variant, const std::function<void()>& load);

/// Reports a run that failed on standard error as "stream-demo: <error>";
/// the status to exit with (1).
int failure(const std::exception& error);

}  // namespace streamdemo
