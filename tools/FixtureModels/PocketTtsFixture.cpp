#include "tools/FixtureModels/PocketTtsFixture.hpp"

#include <bit>
#include <cstring>
#include <fstream>
#include <stdexcept>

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

void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void putFloats(std::vector<std::uint8_t>& out, std::size_t count, float start, float step) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(start + step * static_cast<float>(i));
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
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
  // Empty trainer settings (field 2) and normaliser settings (field 3), as
  // model files carry them.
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

void writePocketTtsConstants(const std::filesystem::path& languageRoot, int layers, int cacheSeqLen,
                             const std::string& voice) {
  const std::filesystem::path folder = languageRoot / "constants_bin";
  std::filesystem::create_directories(folder);
  std::vector<std::uint8_t> bytes;
  putFloats(bytes, 32, 0.0f, 0.01f);
  writeFile(folder / "bos_emb.bin", bytes);
  const auto entries = pocketTtsTokenizerEntries();
  bytes.clear();
  for (std::size_t row = 0; row < entries.size(); ++row) putFloats(bytes, 1024, static_cast<float>(row), 0.001f);
  writeFile(folder / "text_embed_table.bin", bytes);
  writeFile(folder / "tokenizer.model", sentencePieceModel(entries));
  bytes.clear();
  putFloats(bytes, 1024, -1.0f, 0.001f);
  writeFile(folder / "bos_before_voice.bin", bytes);

  std::string header = "{\"__metadata__\":{\"format\":\"pt\"}";
  std::vector<std::uint8_t> data;
  const std::size_t cacheValues = static_cast<std::size_t>(cacheSeqLen) * 2 * 1024;
  for (int layer = 0; layer < layers; ++layer) {
    const std::string name = "transformer.layers." + std::to_string(layer) + ".self_attn/";
    const std::size_t cacheBegin = data.size();
    putFloats(data, cacheValues, static_cast<float>(layer), 0.0001f);
    header += ",\"" + name + "cache\":{\"dtype\":\"F32\",\"shape\":[2,1," + std::to_string(cacheSeqLen) +
              ",16,64],\"data_offsets\":[" + std::to_string(cacheBegin) + "," + std::to_string(data.size()) + "]}";
    const std::size_t offsetBegin = data.size();
    for (int shift = 0; shift < 64; shift += 8) {
      data.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(cacheSeqLen) >> shift));
    }
    header += ",\"" + name + "offset\":{\"dtype\":\"I64\",\"shape\":[1],\"data_offsets\":[" +
              std::to_string(offsetBegin) + "," + std::to_string(data.size()) + "]}";
  }
  header += "}";
  bytes.clear();
  for (int shift = 0; shift < 64; shift += 8) {
    bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(header.size()) >> shift));
  }
  bytes.insert(bytes.end(), header.begin(), header.end());
  bytes.insert(bytes.end(), data.begin(), data.end());
  writeFile(folder / (voice + ".safetensors"), bytes);
}

}  // namespace fixtures
