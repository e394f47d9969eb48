// Children of the application (the runtime's tool, the system's stand-ins)
// and the one environment they all get.
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkey/KestrowCommands.hpp"
#include "Platform/System/ChildProcesses.hpp"
#include "Platform/System/SystemLog.hpp"
#include "Platform/Text/Text.hpp"

#include <cmath>

namespace parlowen {

namespace fs = std::filesystem;

namespace {

/// A plain file-system path without a trailing separator.
std::string plainPath(const fs::path& p) {
  // Strips trailing separators but keeps a lone root: "/a/b//" becomes "/a/b", and "/" stays "/".
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool existsAt(const fs::path& p) {
  std::error_code ec;
  // The error_code overload turns an unreadable path into false instead of an exception.
  return fs::exists(p, ec);
}

// Output that is not valid UTF-8 is dropped whole, not repaired.
std::string utf8OrEmpty(std::string bytes) { return platform::text::isValidUtf8(bytes) ? bytes : std::string(); }

std::chrono::milliseconds limitFromSeconds(double seconds) {
  // The negated comparison also catches NaN, so zero, negative and NaN limits all become 1 ms.
  if (!(seconds > 0)) return std::chrono::milliseconds(1);
  // Beyond about 30 years there is no difference to make.
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(std::min(seconds, 1e9) * 1000)));
}

}  // namespace

double AppDelegate::childProcessTimeLimitSeconds() const {
  // runProcess uses this value whenever its caller passes no limit of its own.
  return envDouble("PARLOWEN_CHILD_PROCESS_TIME_LIMIT_SECONDS", 600, 1);
}

std::map<std::string, std::string> AppDelegate::runtimeEnvironment(
    const std::map<std::string, std::string>& overrides) const {
  std::map<std::string, std::string> env = services_.environment->variables();
  // This untouched copy lets later checks see what the parent process set, not values this method
  // has already written.
  const auto inherited = env;
  env["PYTHONDONTWRITEBYTECODE"] = "1";
  env["PYTHONNOUSERSITE"] = "1";

  const fs::path resources = services_.bundle ? services_.bundle->resourcesDirectory() : fs::path();
  // The warm file and model folder are only considered when the sidecar binary itself exists.
  if (!resources.empty() && existsAt(resources / "ane-sidecar" / "quorrin")) {
    env["PARLOWEN_ANE_SIDECAR_BIN"] = plainPath(resources / "ane-sidecar" / "quorrin");
    if (existsAt(resources / "ane-sidecar" / "warm.wav")) {
      env["PARLOWEN_ANE_SIDECAR_WARM"] = plainPath(resources / "ane-sidecar" / "warm.wav");
    }
    const fs::path model = resources / "ane-model" / kestrow::sidecarModelFolderName;
    if (existsAt(model)) env["PARLOWEN_ANE_MODEL_BUNDLE"] = plainPath(model);
  }

  // A root that is only the folder the program was started from hands the
  // children none of its programs or code: they would run whatever that
  // folder holds.
  const bool ownCode = projectRootValidated_;
  const fs::path python = projectRoot_ / ".venv" / "bin" / "python";
  // A PARLOWEN_PYTHON inherited from the parent wins; the project's virtual environment is only a
  // fallback.
  if (ownCode && !inherited.contains("PARLOWEN_PYTHON") && existsAt(python)) {
    env["PARLOWEN_PYTHON"] = plainPath(python);
  }

  if (ownCode && existsAt(projectRoot_ / "src")) {
    std::string value = plainPath(projectRoot_ / "src");
    if (const auto it = inherited.find("PYTHONPATH"); it != inherited.end() && !it->second.empty()) {
      // The project's src goes first: an inherited "/x" gives "<root>/src:/x", while an empty
      // inherited value is dropped.
      value += ":" + it->second;
    }
    env["PYTHONPATH"] = value;
  }

  static const struct {
    const char* name;
    const char* relative;
    // Entries with program set are executables and need a validated root; model files are set from
    // any root.
    bool program;
  } projectFiles[] = {
      {"PARLOWEN_WHISPER_SERVER_BINARY", "bin/whisper-server", true},
      {"PARLOWEN_WHISPER_CPP_BINARY", "bin/whisper-cli", true},
      {"PARLOWEN_WHISPER_MODEL", "models/ggml-small.bin", false},
      {"PARLOWEN_ORISERVE_GGML_MODEL", "models/oriserve-ggml/ggml-oriserve-hinglish-q8_0.bin", false},
  };
  for (const auto& [name, relative, program] : projectFiles) {
    // An inherited variable of the same name is never replaced, and a missing file leaves the
    // variable unset.
    if ((program && !ownCode) || inherited.contains(name) || !existsAt(projectRoot_ / relative)) continue;
    env[name] = plainPath(projectRoot_ / relative);
    if (std::string_view(name) == "PARLOWEN_ORISERVE_GGML_MODEL") {
      const auto backend = inherited.find("PARLOWEN_ORISERVE_BACKEND");
      // Setting the oriserve model also sets its backend: an inherited backend is kept, otherwise
      // it is "ggml".
      env["PARLOWEN_ORISERVE_BACKEND"] = backend != inherited.end() ? backend->second : "ggml";
    }
  }

  if (existsAt(projectRoot_ / "models" / "hf_home")) {
    // Unlike the table above, these are written whenever the folder exists, over any inherited
    // value.
    env["HF_HOME"] = plainPath(projectRoot_ / "models" / "hf_home");
    env["HF_HUB_CACHE"] = plainPath(projectRoot_ / "models" / "hf_home" / "hub");
  }

  // These four are always set, whether or not the folders exist.
  env["PARLOWEN_APP_DATA_ROOT"] = plainPath(appDataRoot_);
  env["PARLOWEN_LOG_ROOT"] = plainPath(appDataRoot_ / "logs");
  env["PARLOWEN_BASE_CONFIG_DIR"] = plainPath(projectRoot_ / "config");
  env["PARLOWEN_USER_CONFIG_DIR"] = plainPath(appDataRoot_ / "config");

  // Overrides are applied last, so a caller's value beats both inherited and derived ones.
  for (const auto& [name, value] : overrides) env[name] = value;
  return env;
}

std::optional<std::string> AppDelegate::kestrowInterpreter() const {
  // From an unvalidated root, an interpreter is only offered when PARLOWEN_PYTHON is set in the
  // process environment.
  if (!projectRootValidated_ && !services_.environment->value("PARLOWEN_PYTHON")) return std::nullopt;
  return kestrow::interpreter(*services_.environment, projectRoot_);
}

std::string AppDelegate::unvalidatedRootRefusal(const std::string& programs) const {
  const std::string text = "not running " + programs + " from " + plainPath(projectRoot_) +
                           ": the folder is not a project root (it has no pyproject.toml with src/parlowen/cli.py "
                           "or native/ParlowenHotkey/CMakeLists.txt); set PARLOWEN_ROOT to the project folder";
  // insert().second is true only the first time a given programs string is seen, so each refusal
  // is logged once per run but returned every time.
  bool first = false;
  {
    std::lock_guard lock(refusalsLoggedMutex_);
    first = refusalsLogged_.insert(programs).second;
  }
  if (first) {
    platform::system::SystemLog("com.parlowen.local", "ProjectRoot")
        .emit(platform::system::LogType::error, "Local runtime " + text);
  }
  return text;
}

ProcessResult AppDelegate::runKestrowTool(const std::vector<std::string>& arguments,
                                          const std::map<std::string, std::string>& environmentOverrides,
                                          std::optional<double> timeLimitSeconds) {
  const auto interpreter = kestrowInterpreter();
  // The refusal reads as a failed run: status 1, with the reason as stderr.
  if (!interpreter) return {1, "", unvalidatedRootRefusal(".venv/bin/python")};
  return runProcess(*interpreter, arguments, projectRoot_, environmentOverrides, timeLimitSeconds);
}

ProcessResult AppDelegate::runProcess(const std::string& executable, const std::vector<std::string>& arguments,
                                      const std::optional<fs::path>& currentDirectory,
                                      const std::map<std::string, std::string>& environmentOverrides,
                                      std::optional<double> timeLimitSeconds) {
  if (!services_.childProcesses) return {1, "", "No child-process services are available."};
  platform::system::RunRequest request;
  request.executable = executable;
  request.arguments = arguments;
  // With no directory given, the child runs in the project root.
  request.workingDirectory = currentDirectory.value_or(projectRoot_);
  request.environment = runtimeEnvironment(environmentOverrides);
  // For example, a 2.5 s limit becomes 2500 ms here, and the timeout note rounds it up to "3 s".
  const double limit = timeLimitSeconds.value_or(childProcessTimeLimitSeconds());
  request.timeLimit = limitFromSeconds(limit);

  // The stop token lets quitting cancel a running child, which then ends as cancelled.
  auto outcome = services_.childProcesses->run(request, childProcessStop_.get_token());
  using platform::system::RunEnding;
  if (outcome.ending == RunEnding::launchFailed) return {1, "", outcome.launchError};
  ProcessResult result{outcome.status, utf8OrEmpty(std::move(outcome.standardOutput)),
                       utf8OrEmpty(std::move(outcome.standardError))};
  // A killed tool is that tool's failure, with a reason its caller can show.
  if (outcome.ending == RunEnding::timedOut || outcome.ending == RunEnding::cancelled) {
    const std::string name = fs::path(executable).filename().string();
    const std::string note = outcome.ending == RunEnding::timedOut
                                 ? name + " did not finish within " +
                                       std::to_string(static_cast<long long>(std::ceil(limit))) +
                                       " s and was stopped."
                                 : name + " was stopped because the application is quitting.";
    // A stopped child that still reported status 0 is turned into a failure.
    if (result.status == 0) result.status = 1;
    // The note goes on its own line after any existing stderr text, or stands alone when stderr is
    // empty.
    result.stderrText += (result.stderrText.empty() ? "" : "\n") + note;
  }
  return result;
}

}  // namespace parlowen
