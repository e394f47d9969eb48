/*
 * Segments Hanzi runs into words with a four-state begin/middle/end/single HMM decoded by Viterbi.
 * `MandarinJiebaHmmTables` reads three little-endian binary tables (start, transitions,
 * per-code-point emissions), checks their sizes and shapes, and can write them back through
 * `encoded`. Emission lookups try the exact key and then its NFC form. `MandarinJiebaHmm::segment`
 * scores each grapheme against the tables, backtracks the best path, and ends a word after each
 * end or single state.
 */
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"

#include "Platform/Core/Files.hpp"
#include "Platform/Text/Text.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace sonavek {

namespace {

namespace text = platform::text;

// Assembles bytes least-significant first, so the result is the same on any host byte order; the
// caller guarantees `at + 4` bytes exist.
float hmmFloatAt(const std::vector<uint8_t>& data, size_t at) {
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(data[at + static_cast<size_t>(i)]) << (8 * i);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

uint32_t hmmU32At(const std::vector<uint8_t>& data, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(data[at + static_cast<size_t>(i)]) << (8 * i);
  return v;
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Narrows to float, so values held as double lose precision when written; values loaded from bytes
// round-trip exactly.
void putFloat(std::vector<uint8_t>& out, double v) {
  const float f = static_cast<float>(v);
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  putU32(out, bits);
}

// The do-while writes "0" for zero; 0xD800 gives "D800".
std::string upperHex(uint32_t v) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  do {
    out.insert(out.begin(), digits[v % 16]);
    v /= 16;
  } while (v);
  return out;
}

}  // namespace

const std::array<JiebaHmmState, 4>& allJiebaHmmStates() {
  static const std::array<JiebaHmmState, 4> states = {JiebaHmmState::begin, JiebaHmmState::middle, JiebaHmmState::end,
                                                      JiebaHmmState::single};
  return states;
}

// Only raw values 0 to 3 map to a state; anything else gives no state.
std::optional<JiebaHmmState> jiebaHmmStateFromRawValue(int raw) {
  if (raw < 0 || raw > 3) return std::nullopt;
  return static_cast<JiebaHmmState>(raw);
}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::truncated(const std::string& what) {
  return LoadError("truncated", "Jieba HMM table " + what + " is truncated", {platform::diag::quoted(what)});
}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::wrongSize(const std::string& name,
                                                                               long long expected, long long actual) {
  return LoadError("wrongSize",
                   "Jieba HMM table " + name + " has size " + std::to_string(actual) + " bytes, expected " +
                       std::to_string(expected),
                   {platform::diag::quoted(name), platform::diag::value(expected), platform::diag::value(actual)});
}

// Validates shapes: 4 start values, a 4×4 transition matrix and 4 values for each
// single-code-point emission key. It also records each key's NFC form, keeping the first key when
// two compose alike.
MandarinJiebaHmmTables::MandarinJiebaHmmTables(std::vector<double> start_, std::vector<std::vector<double>> trans_,
                                               std::map<std::string, std::vector<double>> emit_)
    : start(std::move(start_)), trans(std::move(trans_)), emit(std::move(emit_)) {
  if (start.size() != 4) throw std::invalid_argument("Jieba HMM tables need 4 start values");
  if (trans.size() != 4) throw std::invalid_argument("Jieba HMM tables need 4 rows of transitions");
  for (const auto& row : trans)
    if (row.size() != 4) throw std::invalid_argument("Jieba HMM tables need 4 transitions a row");
  for (const auto& [key, values] : emit) {
    if (text::codePointCount(key) != 1 || !text::isValidUtf8(key))
      throw std::invalid_argument("Jieba HMM emission key '" + key + "' is not one code point");
    if (values.size() != 4) throw std::invalid_argument("Jieba HMM emission of '" + key + "' needs 4 values");
    composedKeys_.emplace(text::nfc(key), key);
  }
}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(const std::vector<uint8_t>& startData,
                                               const std::vector<uint8_t>& transData,
                                               const std::vector<uint8_t>& emitData)
    : MandarinJiebaHmmTables([&] {
        // Sizes are checked before any read, so every `hmmFloatAt` below stays in bounds: 4 start
        // floats (16 bytes), 16 transition floats (64 bytes), and emission records of a u32 code
        // point plus 4 floats (20 bytes).
        if (startData.size() != 16)
          throw LoadError::wrongSize("start", 16, static_cast<long long>(startData.size()));
        if (transData.size() != 64)
          throw LoadError::wrongSize("trans", 64, static_cast<long long>(transData.size()));
        if (emitData.size() % 20 != 0) throw LoadError::truncated("emit (size not a multiple of 20)");
        std::vector<double> s;
        for (size_t i = 0; i < 4; ++i) s.push_back(hmmFloatAt(startData, 4 * i));
        std::vector<std::vector<double>> t(4);
        for (size_t from = 0; from < 4; ++from)
          for (size_t to = 0; to < 4; ++to) t[from].push_back(hmmFloatAt(transData, 16 * from + 4 * to));
        std::map<std::string, std::vector<double>> e;
        for (size_t at = 0; at < emitData.size(); at += 20) {
          const uint32_t cp = hmmU32At(emitData, at);
          // Code points beyond U+10FFFF and surrogates cannot be encoded as UTF-8, so they are
          // rejected.
          if (cp >= 0x110000 || (cp >= 0xD800 && cp <= 0xDFFF))
            throw LoadError::truncated("emit codepoint U+" + upperHex(cp));
          std::vector<double> values;
          for (size_t k = 0; k < 4; ++k) values.push_back(hmmFloatAt(emitData, at + 4 + 4 * k));
          e[text::encode(static_cast<char32_t>(cp))] = std::move(values);
        }
        return MandarinJiebaHmmTables(std::move(s), std::move(t), std::move(e));
      }()) {}

MandarinJiebaHmmTables MandarinJiebaHmmTables::load(const std::filesystem::path& directory) {
  // Downloaded files: regular files of bounded size, read whole.
  constexpr size_t maxTableBytes = 64u << 20;
  const auto start = platform::files::readRegularBytes(directory / "jieba_hmm_start.bin", maxTableBytes);
  const auto trans = platform::files::readRegularBytes(directory / "jieba_hmm_trans.bin", maxTableBytes);
  const auto emitData = platform::files::readRegularBytes(directory / "jieba_hmm_emit.bin", maxTableBytes);
  return MandarinJiebaHmmTables(start, trans, emitData);
}

MandarinJiebaHmmTables::Encoded MandarinJiebaHmmTables::encoded() const {
  Encoded out;
  for (double v : start) putFloat(out.start, v);
  for (const auto& row : trans)
    for (double v : row) putFloat(out.trans, v);
  std::map<uint32_t, const std::vector<double>*> ordered;
  // Reorders emissions by code point, so the output has the record layout the byte constructor
  // reads back.
  for (const auto& [key, values] : emit) ordered[static_cast<uint32_t>(text::decode(key).front())] = &values;
  for (const auto& [cp, values] : ordered) {
    putU32(out.emit, cp);
    for (double v : *values) putFloat(out.emit, v);
  }
  return out;
}

const std::vector<double>* MandarinJiebaHmmTables::emission(const std::string& character) const {
  if (const auto it = emit.find(character); it != emit.end()) return &it->second;
  // Falls back to NFC so a decomposed spelling finds the composed key.
  if (const auto it = composedKeys_.find(text::nfc(character)); it != composedKeys_.end()) return &emit.at(it->second);
  return nullptr;
}

const std::array<std::vector<JiebaHmmState>, 4>& MandarinJiebaHmm::allowedPredecessors() {
  using S = JiebaHmmState;
  // Row `i` lists the states allowed just before the state whose raw value is `i`; `segment`
  // indexes it that way.
  static const std::array<std::vector<JiebaHmmState>, 4> table = {
      std::vector<S>{S::end, S::single}, std::vector<S>{S::middle, S::begin}, std::vector<S>{S::begin, S::middle},
      std::vector<S>{S::single, S::end}};
  return table;
}

std::vector<std::string> MandarinJiebaHmm::segment(std::string_view input) const {
  const auto chars = text::graphemes(input);
  // Zero or one grapheme is returned as is, without decoding.
  if (chars.size() <= 1) return chars;
  constexpr double minusInfinity = -std::numeric_limits<double>::infinity();
  // Characters missing from the table score the same in every state, leaving the choice to the
  // start and transition scores.
  const std::vector<double> unknown(4, MandarinJiebaHmmTables::unknownCharLogProb);
  const auto emissionOf = [&](size_t t) -> const std::vector<double>& {
    const auto* e = tables_.emission(chars[t]);
    return e ? *e : unknown;
  };
  using Scores = std::array<double, 4>;
  std::vector<Scores> V(chars.size(), Scores{minusInfinity, minusInfinity, minusInfinity, minusInfinity});
  std::vector<std::array<int, 4>> B(chars.size(), std::array<int, 4>{0, 0, 0, 0});
  const int b = static_cast<int>(JiebaHmmState::begin), e = static_cast<int>(JiebaHmmState::end),
            s = static_cast<int>(JiebaHmmState::single);
  const auto& first = emissionOf(0);
  V[0][b] = tables_.start[b] + first[b];
  V[0][s] = tables_.start[s] + first[s];
  for (int k = 0; k < 4; ++k) B[0][k] = k;  // middle and end stay impossible at the first character
  for (size_t t = 1; t < chars.size(); ++t) {
    const auto& em = emissionOf(t);
    for (const auto state : allJiebaHmmStates()) {
      const int to = static_cast<int>(state);
      const auto& predecessors = allowedPredecessors()[static_cast<size_t>(to)];
      int best = static_cast<int>(predecessors.front());
      double bestScore = minusInfinity;
      for (const auto p : predecessors) {
        const int from = static_cast<int>(p);
        // Scores are log probabilities, so adding them multiplies probabilities. When every
        // predecessor is impossible the score stays minus infinity and `best` keeps the first
        // listed predecessor.
        const double score = em[to] + (V[t - 1][from] + tables_.trans[from][to]);
        if (score > bestScore) {
          bestScore = score;
          best = from;
        }
      }
      V[t][to] = bestScore;
      B[t][to] = best;
    }
  }
  std::vector<int> path(chars.size());
  // A word can only end in end or single; ties go to end.
  path.back() = V.back()[e] >= V.back()[s] ? e : s;
  // Backtracks through the best-predecessor table; `B[0]` is never read.
  for (size_t t = chars.size() - 1; t > 0; --t) path[t - 1] = B[t][path[t]];
  std::vector<std::string> words;
  std::string pending;
  for (size_t t = 0; t < chars.size(); ++t) {
    pending += chars[t];
    // Example: the path begin, end, single over three characters gives the words "c0c1" and "c2".
    if (path[t] == e || path[t] == s) {
      words.push_back(std::move(pending));
      pending.clear();
    }
  }
  if (!pending.empty()) words.push_back(std::move(pending));
  return words;
}

}  // namespace sonavek
