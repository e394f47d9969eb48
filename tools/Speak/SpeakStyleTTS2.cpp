// speak styletts2 [--models FOLDER] [--alpha A] [--beta B] [--seed N]
//                 --reference REFERENCE.wav (--text TEXT | --ipa IPA) <out.wav>
//
// The StyleTTS2 voice in the speaking style of a reference recording (any
// format the audio layer reads). --models is the models root of the eight
// stage models (default: the synthesis cache's "Models" folder).
#include "Platform/Core/Files.hpp"
#include "Sonavek/Shared/Audio/AudioWAV.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Manager.hpp"
#include "tools/Speak/SpeakText.hpp"
#include "tools/Speak/WavFileStream.hpp"
#include "tools/ToolUsage.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

int styleUsage(const std::string& problem = {}) {
  return tools::usageError(
      "usage: speak styletts2 [--models FOLDER] [--alpha A] [--beta B] [--seed N] --reference FILE "
      "(--text TEXT | --ipa IPA) <out.wav>\n"
      "TEXT and IPA must not be empty and may hold at most 10000 characters.\n",
      "speak", problem);
}

bool parseFloat(const std::string& s, float& out) {
  char* end = nullptr;
  out = std::strtof(s.c_str(), &end);
  return end != s.c_str() && *end == '\0';
}

}  // namespace

int runStyleTTS2(const std::vector<std::string>& args) {
  std::optional<std::string> text, ipa, out;
  std::optional<std::filesystem::path> models, reference;
  float alpha = sonavek::StyleTTS2Constants::defaultAlpha;
  float beta = sonavek::StyleTTS2Constants::defaultBeta;
  uint64_t seed = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--models" && hasValue) {
      models = args[++i];
    } else if (a == "--reference" && hasValue) {
      reference = args[++i];
    } else if (a == "--alpha" && hasValue) {
      if (!parseFloat(args[++i], alpha)) return styleUsage();
    } else if (a == "--beta" && hasValue) {
      if (!parseFloat(args[++i], beta)) return styleUsage();
    } else if (a == "--seed" && hasValue) {
      char* end = nullptr;
      const std::string& v = args[++i];
      seed = std::strtoull(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || v[0] == '-') return styleUsage();
    } else if (a == "--text" && hasValue) {
      text = args[++i];
    } else if (a == "--ipa" && hasValue) {
      ipa = args[++i];
    } else if (!out && a.rfind("--", 0) != 0) {
      out = a;
    } else {
      return styleUsage();
    }
  }
  if (!out || !reference || text.has_value() == ipa.has_value()) return styleUsage();
  if (const auto problem = speak::textProblem(text ? *text : *ipa, text ? "--text" : "--ipa")) {
    return styleUsage(*problem);
  }
  sonavek::StyleTTS2Manager manager(models);
  manager.initialize();
  if (text) {
    // Written chunk by chunk: memory stays flat however long the text.
    speak::WavFileStream wav(*out, sonavek::StyleTTS2Constants::sampleRate, true);
    manager.synthesize(*text, *reference, [&](std::span<const float> piece) { wav.append(piece); }, alpha, beta, seed);
    wav.finish();
    std::printf("%.2f s\n", static_cast<double>(wav.sampleCount()) / sonavek::StyleTTS2Constants::sampleRate);
    return 0;
  }
  const auto samples = manager.synthesizeIpa(*ipa, *reference, alpha, beta, seed);
  const auto wav = sonavek::AudioWAV::data(samples, sonavek::StyleTTS2Constants::sampleRate, true);
  platform::files::writeAtomically(*out, wav.data(), wav.size());
  std::printf("%.2f s\n", static_cast<double>(samples.size()) / sonavek::StyleTTS2Constants::sampleRate);
  return 0;
}
