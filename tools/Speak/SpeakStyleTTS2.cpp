// speak styletts2 [--models FOLDER] [--alpha A] [--beta B] [--seed N]
//                 --reference REFERENCE.wav (--text TEXT | --ipa IPA) <out.wav>
//
// The StyleTTS2 voice in the speaking style of a reference recording (any
// format the audio layer reads). --models is the models root of the eight
// stage models (default: the synthesis cache's "Models" folder).
#include "Sonavek/Shared/Audio/AudioWAV.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/TTS/Shared/TtsCacheDirectory.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Manager.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2ResourceDownloader.hpp"
#include "tools/ModelDownload.hpp"
#include "tools/Speak/OutputFile.hpp"
#include "tools/Speak/SpeakOptions.hpp"
#include "tools/Speak/SpeakText.hpp"
#include "tools/Speak/WavFileStream.hpp"
#include "tools/ToolUsage.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

int styleUsage(const std::string& problem = {}) {
  return tools::usageError(
      "usage: speak styletts2 [--models FOLDER] [--alpha A] [--beta B] [--seed N] --reference FILE "
      "(--text TEXT | --ipa IPA) <out.wav>\n"
      "TEXT and IPA must not be empty and may hold at most 10000 characters. A and B are from 0 to 1.\n",
      "speak", problem);
}
static_assert(speak::styleShareRange.lowest == 0 && speak::styleShareRange.highest == 1,
              "the usage text states the range");

}  // namespace

int runStyleTTS2(const std::vector<std::string>& args) {
  std::optional<std::string> text, ipa, out;
  std::optional<std::filesystem::path> models, reference;
  float alpha = sonavek::StyleTTS2Constants::defaultAlpha;
  float beta = sonavek::StyleTTS2Constants::defaultBeta;
  uint64_t seed = 0;
  std::string problem;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--models" && hasValue) {
      models = args[++i];
    } else if (a == "--reference" && hasValue) {
      reference = args[++i];
    } else if (a == "--alpha" && hasValue) {
      const auto v = speak::numberIn(a, args[++i], speak::styleShareRange, problem);
      if (!v) return styleUsage(problem);
      alpha = *v;
    } else if (a == "--beta" && hasValue) {
      const auto v = speak::numberIn(a, args[++i], speak::styleShareRange, problem);
      if (!v) return styleUsage(problem);
      beta = *v;
    } else if (a == "--seed" && hasValue) {
      const auto n = speak::wholeNumberIn(a, args[++i], 0, UINT64_MAX, problem);
      if (!n) return styleUsage(problem);
      seed = *n;
    } else if (a == "--text" && hasValue) {
      text = args[++i];
    } else if (a == "--ipa" && hasValue) {
      ipa = args[++i];
    } else if (!out && !speak::looksLikeOption(a)) {
      out = a;
    } else {
      return styleUsage(speak::argumentProblem(
          a, {"--models", "--reference", "--alpha", "--beta", "--seed", "--text", "--ipa"}, out));
    }
  }
  if (text && ipa) return styleUsage("give --text or --ipa, not both");
  if (!text && !ipa) return styleUsage("missing --text TEXT or --ipa IPA");
  if (!reference) return styleUsage("missing --reference FILE, the recording whose speaking style the voice takes");
  if (!out || out->empty()) return styleUsage("missing the output file <out.wav>");
  if (const auto problem = speak::textProblem(text ? *text : *ipa, text ? "--text" : "--ipa")) {
    return styleUsage(*problem);
  }
  speak::OutputFile output(*out);
  // The stages and the English front end are fetched first, on their own,
  // so that a set that cannot be fetched is said as such; the voice then
  // finds them in place.
  const auto root = models ? *models : sonavek::TtsCacheDirectory::ensure() / "Models";
  tools::fetchModelSet("styletts2", root / sonavek::folderName(sonavek::Repo::styletts2),
                       [&] { return sonavek::StyleTTS2ResourceDownloader::ensureDefaultModels(models); });
  if (text) {
    tools::fetchModelSet("styletts2 english front end", root / sonavek::folderName(sonavek::Repo::kokoro), [&] {
      sonavek::StyleTTS2ResourceDownloader::ensureG2PAssets(models);
      return sonavek::StyleTTS2ResourceDownloader::ensureLexiconCache(models);
    });
  }
  sonavek::StyleTTS2Manager manager(models);
  manager.initialize();
  if (text) {
    // Written chunk by chunk: memory stays flat however long the text.
    speak::WavFileStream wav(output, sonavek::StyleTTS2Constants::sampleRate, true);
    manager.synthesize(*text, *reference, [&](std::span<const float> piece) { wav.append(piece); }, alpha, beta, seed);
    wav.finish();
    std::printf("%.2f s\n", static_cast<double>(wav.sampleCount()) / sonavek::StyleTTS2Constants::sampleRate);
    return 0;
  }
  const auto samples = manager.synthesizeIpa(*ipa, *reference, alpha, beta, seed);
  const auto wav = sonavek::AudioWAV::data(samples, sonavek::StyleTTS2Constants::sampleRate, true);
  speak::writeWhole(output, wav.data(), wav.size());
  std::printf("%.2f s\n", static_cast<double>(samples.size()) / sonavek::StyleTTS2Constants::sampleRate);
  return 0;
}
