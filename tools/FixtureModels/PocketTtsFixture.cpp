#include "tools/FixtureModels/PocketTtsFixture.hpp"

#include <bit>
#include <cstring>

namespace fixtures {

namespace {

void putVarint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void putLengthDelimited(std::vector<std::uint8_t>& out, unsigned field, const std::vector<std::uint8_t>& body) {
  putVarint(out, (field << 3) | 2);
  putVarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

}  // namespace

std::vector<std::uint8_t> sentencePieceModel(const std::vector<SentencePieceEntry>& entries) {
  std::vector<std::uint8_t> model;
  for (const auto& entry : entries) {
    std::vector<std::uint8_t> piece;
    putLengthDelimited(piece, 1, std::vector<std::uint8_t>(entry.piece.begin(), entry.piece.end()));
    putVarint(piece, (2 << 3) | 5);
    const auto bits = std::bit_cast<std::uint32_t>(entry.score);
    for (int shift = 0; shift < 32; shift += 8) piece.push_back(static_cast<std::uint8_t>(bits >> shift));
    putVarint(piece, (3 << 3) | 0);
    putVarint(piece, static_cast<std::uint64_t>(entry.type));
    putLengthDelimited(model, 1, piece);
  }
  // An empty trainer specification (field 2) and normaliser specification
  // (field 3), as model files carry them.
  putLengthDelimited(model, 2, {});
  putLengthDelimited(model, 3, {});
  return model;
}

std::vector<SentencePieceEntry> pocketTtsTokenizerEntries() {
  std::vector<SentencePieceEntry> entries = {{"<unk>", 0.0f, 2}};
  const char* words[] = {"zero", "one", "two", "three", "four", "five", "six", "seven",
                         "eight", "nine", "yes", "no", "period", "da", "the"};
  for (const char* word : words) {
    entries.push_back({"\u2581" + std::string(word), -2.0f, 1});
    std::string capitalised = word;
    capitalised[0] = static_cast<char>(capitalised[0] - 'a' + 'A');
    entries.push_back({"\u2581" + capitalised, -3.0f, 1});
  }
  entries.push_back({".", -1.5f, 1});
  entries.push_back({"\u2581", -4.0f, 1});
  for (char c = 'a'; c <= 'z'; ++c) entries.push_back({std::string(1, c), -6.0f, 1});
  for (char c = 'A'; c <= 'Z'; ++c) entries.push_back({std::string(1, c), -7.0f, 1});
  return entries;
}

}  // namespace fixtures
