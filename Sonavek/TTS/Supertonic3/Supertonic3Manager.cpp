/*
 * Owns the Supertonic-3 voice's lifecycle and drives synthesis. initialize() loads a model store,
 * reads the Unicode indexer JSON and builds a synthesizer, then publishes store and synthesizer
 * together under mutex_. Both synthesize overloads go through speakChunks, which splits the text
 * with speechChunks, infers the chunks in order and hands each chunk's samples, and the silence
 * before it, to a sink. cleanup() detaches both pointers and unloads the models outside the lock;
 * a synthesis started after it, or before initialize, throws notInitialized.
 */
#include "Sonavek/TTS/Supertonic3/Supertonic3Manager.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Text/Text.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3TextChunker.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3UnicodeProcessor.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace sonavek {

namespace {
namespace st3manager {

std::vector<int64_t> readIndexer(const std::filesystem::path& file) {
  // Reads with a size limit of 64 MiB (64 << 20 bytes) and requires an array whose every element
  // is an integer; any other shape throws runtime_error, which initialize turns into
  // unicodeIndexerLoadFailed.
  const auto json = nlohmann::json::parse(platform::files::readRegularText(file, std::size_t{64} << 20));
  if (!json.is_array()) throw std::runtime_error("expected an array of integers");
  std::vector<int64_t> indexer;
  indexer.reserve(json.size());
  for (const auto& v : json) {
    if (!v.is_number_integer()) throw std::runtime_error("expected an array of integers");
    indexer.push_back(v.get<int64_t>());
  }
  return indexer;
}

bool fits(const std::string& piece, const std::string& language) {
  // Counts code points of the preprocessed, language-tagged text rather than of the raw piece,
  // because preprocessing can lengthen it; a piece fits at 128 or fewer.
  return static_cast<int64_t>(platform::text::codePointCount(Supertonic3UnicodeProcessor::preprocess(piece, language))) <=
         Supertonic3Constants::textTFixed;
}

/// Splits one chunk whose tagged text would not fit: words packed while the
/// piece fits, a word that does not fit alone cut between characters.
void splitToFit(const std::string& chunk, const std::string& language, std::vector<std::string>& out) {
  std::string current;
  auto flush = [&] {
    if (!current.empty()) out.push_back(std::move(current));
    current.clear();
  };
  for (const auto& word : platform::text::whitespaceWords(chunk)) {
    // Words are rejoined with single spaces, so runs of whitespace collapse inside the pieces this
    // function makes.
    const std::string candidate = current.empty() ? word : current + " " + word;
    if (fits(candidate, language)) {
      current = candidate;
      continue;
    }
    // The word does not fit after the current piece: emit the piece and try the word on its own.
    flush();
    if (fits(word, language)) {
      current = word;
      continue;
    }
    // The word alone is too long, so it is cut at grapheme boundaries and never inside a cluster;
    // a single cluster that does not fit is still kept as its own piece.
    for (const auto& character : platform::text::graphemes(word)) {
      const std::string longer = current + character;
      // A piece always takes at least one character, so this ends.
      if (current.empty() || fits(longer, language)) {
        current = longer;
      } else {
        flush();
        current = character;
      }
    }
    // Emits the tail of a cut word, so the next word always starts a new piece.
    flush();
  }
  flush();
}

}  // namespace st3manager
}  // namespace

Supertonic3Manager::Supertonic3Manager(std::optional<std::filesystem::path> directory,
                                       platform::ml::ComputeUnits computeUnits,
                                       Supertonic3VectorEstimator vectorEstimator)
    : logger_("Supertonic3Manager"),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      vectorEstimatorOption_(vectorEstimator) {}

std::unique_ptr<Supertonic3Manager> Supertonic3Manager::downloadAndCreate(
    std::optional<std::filesystem::path> cacheDirectory, platform::ml::ComputeUnits computeUnits,
    Supertonic3VectorEstimator vectorEstimator) {
  auto manager = std::make_unique<Supertonic3Manager>(std::move(cacheDirectory), computeUnits, vectorEstimator);
  manager->initialize();
  return manager;
}

void Supertonic3Manager::initialize() {
  // initializeMutex_ serialises the whole load so that two callers never load twice, while mutex_
  // is held only briefly, so isAvailable and synthesizer() do not wait on loading.
  std::lock_guard initializing(initializeMutex_);
  {
    std::lock_guard lock(mutex_);
    if (synthesizer_) return;
  }
  // Store, indexer and synthesizer are built in locals and published only after every step
  // succeeds, so a throw leaves the manager as it was.
  auto store = std::make_shared<Supertonic3ModelStore>(directory_, computeUnits_, vectorEstimatorOption_);
  store->loadIfNeeded();
  const auto indexerFile = store->unicodeIndexerURL();
  std::vector<int64_t> indexer;
  try {
    indexer = st3manager::readIndexer(indexerFile);
  } catch (const std::exception& e) {
    throw Supertonic3Error::unicodeIndexerLoadFailed(platform::messageOf(e));
  }
  auto synthesizer = std::make_shared<Supertonic3Synthesizer>(store, Supertonic3UnicodeProcessor(std::move(indexer)));
  {
    std::lock_guard lock(mutex_);
    store_ = std::move(store);
    synthesizer_ = std::move(synthesizer);
  }
  const auto units = platform::ml::name(computeUnits_);
  // Any name starting with "unknown" is logged as just "unknown".
  logger_.info("Supertonic-3 ready (compute units: " + (units.starts_with("unknown") ? std::string("unknown") : units) +
               ")");
}

bool Supertonic3Manager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return synthesizer_ != nullptr;
}

std::shared_ptr<Supertonic3Synthesizer> Supertonic3Manager::synthesizer() const {
  std::lock_guard lock(mutex_);
  return synthesizer_;
}

std::vector<std::string> Supertonic3Manager::speechChunks(const std::string& text, const std::string& language) {
  // Only ko and ja get the 57-character limit; every other code, supported or not, gets 70.
  const int64_t maxLen = Supertonic3Constants::isCJKLanguage(language) ? Supertonic3Constants::maxChunkLengthCJK
                                                                      : Supertonic3Constants::maxChunkLengthLatin;
  std::vector<std::string> chunks;
  for (auto& chunk : Supertonic3TextChunker::chunk(text, maxLen)) {
    // The encoder reads 128 scalars, tags included, and drops the rest: a
    // chunk that decomposes past that (Hangul into jamo, accents into
    // combining marks, a long word) is split so that nothing is lost.
    if (!Supertonic3Constants::isAvailableLanguage(language) || st3manager::fits(chunk, language)) {
      chunks.push_back(std::move(chunk));
    } else {
      st3manager::splitToFit(chunk, language, chunks);
    }
  }
  return chunks;
}

Supertonic3Manager::Result Supertonic3Manager::synthesize(const std::string& text, const std::string& language,
                                                          const Supertonic3VoiceStyle& style, int64_t totalSteps,
                                                          float speed, float silenceDuration) {
  Result out;
  out.duration = speakChunks(text, language, style, totalSteps, speed, silenceDuration,
                             [&](std::span<const float> piece, std::size_t chunkCount, bool isChunk) {
                               // Room for all chunks once the first is known; the pieces are
                               // appended as they come and nothing else is kept.
                               if (out.samples.empty() && isChunk) {
                                 // The reserve is an estimate from the first chunk's size; longer
                                 // chunks and the silences may still grow the vector.
                                 out.samples.reserve(piece.size() * chunkCount);
                               }
                               out.samples.insert(out.samples.end(), piece.begin(), piece.end());
                             });
  return out;
}

float Supertonic3Manager::synthesize(const std::string& text, const std::string& language,
                                     const Supertonic3VoiceStyle& style, int64_t totalSteps, float speed,
                                     float silenceDuration, const std::function<void(std::span<const float>)>& onAudio) {
  return speakChunks(text, language, style, totalSteps, speed, silenceDuration,
                     [&](std::span<const float> piece, std::size_t, bool) { onAudio(piece); });
}

float Supertonic3Manager::speakChunks(const std::string& text, const std::string& language,
                                      const Supertonic3VoiceStyle& style, int64_t totalSteps, float speed,
                                      float silenceDuration, const PieceSink& onPiece) {
  // Takes one shared_ptr copy, so a concurrent cleanup cannot free the synthesizer in the middle
  // of this call.
  const auto synthesizer = this->synthesizer();
  if (!synthesizer) throw Supertonic3Error::notInitialized();
  const auto chunks = speechChunks(text, language);
  if (chunks.empty()) throw Supertonic3Error::emptyText();
  const int64_t sampleRate = synthesizer->store()->config().ae.sampleRate;
  const float product = silenceDuration * static_cast<float>(sampleRate);
  // Rejects NaN, infinity and products that reach INT32_MAX before the silence vector is
  // allocated; at 44100 Hz, 0.05 s gives 2205 samples.
  if (!std::isfinite(product) || product >= static_cast<float>(std::numeric_limits<int32_t>::max())) {
    throw std::invalid_argument("Supertonic3 silenceDuration " + std::to_string(silenceDuration) +
                                " s has no sample count");
  }
  // A negative silence is no silence: no samples, and nothing taken off the duration.
  const int64_t silenceCount = product > 0 ? static_cast<int64_t>(product) : 0;
  const float silenceSeconds = silenceDuration > 0 ? silenceDuration : 0.0f;
  const std::vector<float> silence(static_cast<size_t>(silenceCount), 0.0f);

  // Each chunk is handed on and dropped before the next is made: memory
  // stays that of one chunk whatever the text's length.
  float duration = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    auto part = synthesizer->infer(chunks[i], language, style, totalSteps, speed);
    // A silence precedes every chunk but the first, so n chunks get n - 1 silences; each chunk is
    // inferred before its silence is handed on, so a failed inference sends no dangling silence.
    if (i > 0) onPiece(silence, chunks.size(), false);
    onPiece(part.samples, chunks.size(), true);
    // Chunks of 1.2 s and 0.8 s with a 0.05 s silence give 1.2 + (0.8 + 0.05) = 2.05 s.
    duration = i == 0 ? part.duration : duration + (part.duration + silenceSeconds);
  }
  return duration;
}

void Supertonic3Manager::cleanup() {
  std::shared_ptr<Supertonic3ModelStore> store;
  {
    std::lock_guard lock(mutex_);
    // The store is taken out under the lock and unloaded after it is released, so isAvailable and
    // synthesizer() do not wait on unloading.
    store = std::move(store_);
    store_.reset();
    synthesizer_.reset();
  }
  // A second cleanup finds no store and does nothing.
  if (store) store->unload();
}

}  // namespace sonavek
