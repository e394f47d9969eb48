#pragma once

// The PocketTTS voice's text front end: typographic clean-up, sentence,
// clause and word splitters, packing into chunks under a token limit, the
// per-chunk normaliser and the frame budget of a chunk. Pure functions; safe
// from any thread.

#include "Sonavek/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Sonavek/TTS/PocketTTS/SentencePieceTokenizer.hpp"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonavek::PocketTtsSynthesizer {

/// One chunk of a text to synthesise: cleaned, not yet normalised.
struct TextChunk {
  std::string text;
  /// True for the second and later pieces of a sentence that was cut because
  /// it alone exceeded the token limit.
  bool isMidSentence = false;
  bool operator==(const TextChunk&) const = default;
};

/// The text of a chunk as the model reads it, and how many frames to keep
/// generating after end of speech.
struct NormalizedText {
  std::string text;
  int framesAfterEos = 0;
  bool operator==(const NormalizedText&) const = default;
};

/// Lower-case English abbreviations ("dr", "mr", ...) after which a full stop
/// ends no sentence; and the French ones, used for the French pack.
const std::set<std::string, std::less<>>& abbreviations();
const std::set<std::string, std::less<>>& frenchAbbreviations();

/// `text` cleaned and cut into chunks of at most `maxTokens` tokens where
/// possible: whole sentences (joined while they fit), and sentences too long
/// alone cut at clauses, then at words. Never empty.
std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                             int maxTokens, PocketTtsLanguage language);
/// One chunk rewritten for the model: white space collapsed and, unless it is
/// mid-sentence, a capital first letter and a final stop; a short text is
/// padded with eight spaces and gets more frames after end of speech.
NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language);
/// The frame cap of a chunk: (words + 2) × 12.5, truncated; words are split on spaces.
int estimateMaxFrames(std::string_view text);

std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language);
std::vector<std::string> splitOversizedSentence(std::string_view sentence, const SentencePieceTokenizer& tokenizer,
                                                int maxTokens);
std::vector<std::string> splitAtClauseBoundaries(std::string_view text);
std::vector<std::string> splitAtWordBoundaries(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                               int maxTokens);

}  // namespace sonavek::PocketTtsSynthesizer
