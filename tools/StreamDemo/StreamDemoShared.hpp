#pragma once
// What every form of stream-demo shares: the forms themselves, how a wrong
// argument is told, and how a run that fails ends.

#include <exception>
#include <filesystem>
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

/// Reports a run that failed on standard error as "stream-demo: <error>";
/// the status to exit with (1).
int failure(const std::exception& error);

}  // namespace streamdemo
