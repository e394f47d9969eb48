#pragma once

#include "tools/FixtureModels/ModelBuilder.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

/// The shared English front-end assets of the Kokoro repository's root
/// (variant "g2p-only"), as fixtures:
///
/// - A grapheme-to-phoneme pair that transliterates. The encoder gives each
///   grapheme a frame that is the one-hot vector of its letter's phoneme id
///   (the end id for the end grapheme). The decoder's row r reads the
///   encoder frame that both its position id (r + 2, minus 1) and its causal
///   mask row (how many positions it may see) point at; a wrong position id
///   or a wrong mask row selects nothing and the word decodes to nothing.
/// - "g2p_vocab.json": letters, capitals and digits to grapheme ids; output
///   ids 4... to the sounding symbols of the Kokoro fixture.
/// - "us_lexicon_cache.json": each word of the recogniser's tone language as
///   the one symbol the Kokoro fixture sounds at that word's tone, plus the
///   letter names (capital keys, one symbol each) for spelling.
namespace fixtures::kokoro_g2p {

/// The phoneme symbol the transliteration gives a letter or digit (absent
/// for any other character).
std::optional<std::string> letterPhoneme(char c);
/// The output id of that phoneme.
std::optional<int32_t> phonemeId(char c);
/// The lexicon's pronunciation of a recogniser word ("three" → its symbol).
std::string wordPronunciation(const std::string& word);

ModelBuilder encoderModel();
ModelBuilder decoderModel();
std::string vocabJson();
std::string lexiconJson();

/// The multilingual pair, byte by byte: the encoder gives each byte of the
/// input a frame holding the one-hot ids of the two UTF-8 bytes of its
/// letter's phoneme; the decoder finds where the word begins (two bytes after
/// the ">" of the language prefix) in the input ids, and its step r reads
/// byte r % 2 of the phoneme of the word's letter r / 2. Past the last
/// letter it gives the end id.
ModelBuilder multilingualEncoderModel();
ModelBuilder multilingualDecoderModel();
/// Writes "MultilingualG2PEncoder.mlmodelc" and "MultilingualG2PDecoder.mlmodelc".
void writeMultilingualModels(const std::filesystem::path& folder);

/// Writes "G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json" and
/// "us_lexicon_cache.json" into `folder` (the "kokoro" folder of a models
/// root, or the repository's root as the hub serves it).
void writeAssets(const std::filesystem::path& folder);

}  // namespace fixtures::kokoro_g2p
