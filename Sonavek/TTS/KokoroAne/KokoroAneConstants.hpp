#pragma once

#include <cstdint>
#include <string_view>

namespace sonavek {

/// The Kokoro voice's fixed numbers and asset names.
namespace KokoroAneConstants {
inline constexpr int sampleRate = 24000;
inline constexpr int32_t bosTokenId = 0;
inline constexpr int32_t eosTokenId = 0;
/// 510 phoneme symbols plus the two boundary ids.
inline constexpr int maxInputTokens = 512;
/// Also the chunk length of the manager.
inline constexpr int maxPhonemeLength = 510;
/// One row per phoneme count 1 to 510.
inline constexpr int voicePackRows = 510;
inline constexpr int voicePackCols = 256;
/// Most acoustic frames (summed durations) one chain run may produce.
inline constexpr int maxAcousticFrames = 2000;
inline constexpr float defaultSpeed = 1.0f;
inline constexpr std::string_view defaultVoice = "af_heart";
inline constexpr std::string_view defaultVoiceMandarin = "zf_001";
inline constexpr std::string_view defaultVoiceJapanese = "jf_alpha";

// Mandarin front-end assets: each local name equals its hub name.
inline constexpr std::string_view g2pSubdir = "g2p";
/// The Kokoro repository on the hub (its variant folders hold the stage models).
inline constexpr std::string_view g2pRemoteRepo = "Quellmark/kokoro-82m-coreml";
inline constexpr std::string_view g2pRemoteSubdir = "ANE-zh/assets";
inline constexpr std::string_view g2pPinyinSingleFile = "pinyin_single.bin";
inline constexpr std::string_view g2pPinyinSingleRemoteFile = "pinyin_single.bin";
inline constexpr std::string_view g2pPinyinPhrasesFile = "pinyin_phrases.bin";
inline constexpr std::string_view g2pPinyinPhrasesRemoteFile = "pinyin_phrases.bin";
inline constexpr std::string_view jiebaHmmStartFile = "jieba_hmm_start.bin";
inline constexpr std::string_view jiebaHmmStartRemoteFile = "jieba_hmm_start.bin";
inline constexpr std::string_view jiebaHmmTransFile = "jieba_hmm_trans.bin";
inline constexpr std::string_view jiebaHmmTransRemoteFile = "jieba_hmm_trans.bin";
inline constexpr std::string_view jiebaHmmEmitFile = "jieba_hmm_emit.bin";
inline constexpr std::string_view jiebaHmmEmitRemoteFile = "jieba_hmm_emit.bin";
inline constexpr std::string_view g2pwSubdir = "g2pw";
inline constexpr std::string_view g2pwRemoteSubdir = "ANE-zh/g2pw";
inline constexpr std::string_view g2pwModelBundle = "g2pw.mlmodelc";
inline constexpr std::string_view g2pwVocabFile = "vocab.txt";
inline constexpr std::string_view g2pwVocabRemoteFile = "vocab.txt";
inline constexpr std::string_view g2pwPolyphonicCharsFile = "POLYPHONIC_CHARS.txt";
inline constexpr std::string_view g2pwPolyphonicCharsRemoteFile = "POLYPHONIC_CHARS.txt";
}  // namespace KokoroAneConstants

}  // namespace sonavek
