/*
 * Writes the PocketTTS fixture pack and serves its command lines. The constants come first: a
 * hand-encoded SentencePiece tokenizer, a text embedding table with one row per tokenizer entry, a
 * voice snapshot in safetensors layout and zeroed Mimi start states. After them, `writePack` calls
 * `writeModels`. Every float and integer goes to disk as little-endian bytes built with shifts, so
 * the files don't depend on the host's byte order.
 */
#include "tools/FixtureModels/PocketTtsFixture.hpp"

#include <bit>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "Platform/ML/MultiArray.hpp"
#include "tools/ToolUsage.hpp"

namespace fixtures {

namespace {

// Protobuf varint, seven bits per byte with the low group first and the high bit marking that more
// bytes follow. For example, 300 becomes 0xAC 0x02.
void putVarint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// Writes the tag (field << 3 | wire type 2), the body length as a varint, and then the body. For
// field 1 the tag is the single byte 0x0A.
void putLengthDelimited(std::vector<std::uint8_t>& out, unsigned field, const std::vector<std::uint8_t>& body) {
  putVarint(out, (field << 3) | 2);
  putVarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  // Truncates any earlier file. A failed open also leaves the stream bad, so the check after the
  // write catches it too.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Element i is start + step * i, so a step of zero repeats `start`. For example, 32 floats with
// step 0.01 run from 0.0 to 0.31.
void putFloats(std::vector<std::uint8_t>& out, std::size_t count, float start, float step) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(start + step * static_cast<float>(i));
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
}

// A conditioning row as the fixture models read it: the token id, the text
// and level columns, the step flag zero, then a ramp from `rampStart`.
std::vector<float> conditioningRow(float token, float text, float level, float rampStart) {
  // Each row has 1024 columns. The four named columns overwrite ramp values, so the rest of the
  // ramp stays unique per `rampStart`.
  std::vector<float> row(1024);
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = rampStart + 0.001f * static_cast<float>(i);
  row[pockettts::tokenColumn] = token;
  row[pockettts::textColumn] = text;
  row[pockettts::levelColumn] = level;
  row[pockettts::stepColumn] = 0.0f;
  return row;
}

void putRow(std::vector<std::uint8_t>& out, const std::vector<float>& row) {
  for (float v : row) putFloats(out, 1, v, 0.0f);
}

// Uses the safetensors layout: an 8-byte little-endian header length, the JSON header, then the
// data. Each header entry's data_offsets count from the start of the data block. Each layer's
// cache holds 2 * cacheSeqLen rows of 1024 floats, which matches the shape [2, 1, L, 16, 64]
// because 16 * 64 = 1024. With L = 4 that is 8 rows, or 32768 bytes.
void writeVoiceSnapshot(const std::filesystem::path& file, int layers, int cacheSeqLen, float level) {
  std::string header = "{\"__metadata__\":{\"format\":\"pt\"}";
  std::vector<std::uint8_t> data;
  for (int layer = 0; layer < layers; ++layer) {
    const std::string name = "transformer.layers." + std::to_string(layer) + ".self_attn/";
    const std::size_t cacheBegin = data.size();
    // Keys, then values: every row names the layer and carries the voice's level.
    for (int half = 0; half < 2; ++half) {
      for (int row = 0; row < cacheSeqLen; ++row) {
        // The token column holds the layer index. The ramp starts 0.1 higher for values than for
        // keys, so the two halves differ.
        putRow(data, conditioningRow(static_cast<float>(layer), 0.0f, level, static_cast<float>(layer) + 0.1f * half));
      }
    }
    header += ",\"" + name + "cache\":{\"dtype\":\"F32\",\"shape\":[2,1," + std::to_string(cacheSeqLen) +
              ",16,64],\"data_offsets\":[" + std::to_string(cacheBegin) + "," + std::to_string(data.size()) + "]}";
    const std::size_t offsetBegin = data.size();
    // The offset tensor is one I64 equal to cacheSeqLen, telling the reader how many cached rows
    // are filled.
    for (int shift = 0; shift < 64; shift += 8) {
      data.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(cacheSeqLen) >> shift));
    }
    header += ",\"" + name + "offset\":{\"dtype\":\"I64\",\"shape\":[1],\"data_offsets\":[" +
              std::to_string(offsetBegin) + "," + std::to_string(data.size()) + "]}";
  }
  header += "}";
  std::vector<std::uint8_t> bytes;
  // The header length is the JSON's byte count, written in eight little-endian bytes before the
  // header.
  for (int shift = 0; shift < 64; shift += 8) {
    bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(header.size()) >> shift));
  }
  bytes.insert(bytes.end(), header.begin(), header.end());
  bytes.insert(bytes.end(), data.begin(), data.end());
  writeFile(file, bytes);
}

}  // namespace

// Encodes a SentencePiece model. Each piece is a field-1 message holding the text (field 1), the
// score as fixed32 (tag (2 << 3) | 5 = 0x15) and the type as a varint (tag 0x18).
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
  // The entry's index is its token id, so "<unk>" is token 0 with SentencePiece type 2 (unknown).
  // All later entries are type 1 (normal).
  std::vector<SentencePieceEntry> entries = {{"<unk>", 0.0f, 2}};
  const char* words[] = {"zero", "one", "two", "three", "four", "five", "six", "seven",
                         "eight", "nine", "yes", "no", "period", "da", "the"};
  for (const char* word : words) {
    // The scores rank the pieces: lowercase words (-2) ahead of capitalised ones (-3), then ".",
    // the bare boundary mark, and single letters last. That gives 85 entries in all.
    entries.push_back({"\u2581" + std::string(word), -2.0f, 1});
    std::string capitalised = word;
    // Uses an ASCII offset, which works because every listed word starts with a lowercase letter.
    capitalised[0] = static_cast<char>(capitalised[0] - 'a' + 'A');
    entries.push_back({"\u2581" + capitalised, -3.0f, 1});
  }
  entries.push_back({".", -1.5f, 1});
  entries.push_back({"\u2581", -4.0f, 1});
  for (char c = 'a'; c <= 'z'; ++c) entries.push_back({std::string(1, c), -6.0f, 1});
  for (char c = 'A'; c <= 'Z'; ++c) entries.push_back({std::string(1, c), -7.0f, 1});
  return entries;
}

namespace pockettts {

// "narrator" gets 0.5 and any other name gets 0.25.
float voiceLevel(const std::string& voice) { return voice == "narrator" ? 0.5f : 0.25f; }

const std::vector<MimiStateInput>& mimiStates() {
  // Built once on first call and shared by all later calls.
  static const std::vector<MimiStateInput> states = {
      {"attn0_offset", {1}}, {"attn1_offset", {1}}, {"conv0_prev", {1, 32}}};
  return states;
}

}  // namespace pockettts

void writePocketTtsConstants(const std::filesystem::path& languageRoot, int layers, int cacheSeqLen,
                             const std::string& voice) {
  using namespace pockettts;
  // Everything goes under languageRoot/constants_bin, which is created when missing.
  const std::filesystem::path folder = languageRoot / "constants_bin";
  std::filesystem::create_directories(folder);
  std::vector<std::uint8_t> bytes;
  putFloats(bytes, 32, 0.0f, 0.01f);
  writeFile(folder / "bos_emb.bin", bytes);
  const auto entries = pocketTtsTokenizerEntries();
  bytes.clear();
  // The table rows and tokenizer.model come from the same `entries`, so row i is token i.
  // Reordering one without the other would break that mapping.
  for (std::size_t row = 0; row < entries.size(); ++row) {
    // The bare word-boundary mark is no text row: it sounds for no frames, so
    // the spaces that pad a short text take no time.
    const float text = entries[row].piece == "\u2581" ? 0.0f : 1.0f;
    putRow(bytes, conditioningRow(static_cast<float>(row), text, 0.0f, static_cast<float>(row)));
  }
  writeFile(folder / "text_embed_table.bin", bytes);
  writeFile(folder / "tokenizer.model", sentencePieceModel(entries));
  bytes.clear();
  // The row before the voice uses -1 as its token and its ramp start, setting it apart from every
  // tokenizer row.
  putRow(bytes, conditioningRow(-1.0f, 0.0f, 0.0f, -1.0f));
  writeFile(folder / "bos_before_voice.bin", bytes);
  writeVoiceSnapshot(folder / (voice + ".safetensors"), layers, cacheSeqLen, voiceLevel(voice));

  const std::filesystem::path stateFolder = folder / "mimi_init_state";
  std::filesystem::create_directories(stateFolder);
  for (const auto& state : mimiStates()) {
    bytes.clear();
    // Each state is zero-filled with as many floats as its shape holds: 1 for each offset and 32
    // for "conv0_prev". Only "attn0_offset" gets `initialPhase`.
    std::vector<float> values(static_cast<std::size_t>(platform::ml::elementCount(state.shape)), 0.0f);
    if (state.name == "attn0_offset") values[0] = initialPhase;
    for (float v : values) putFloats(bytes, 1, v, 0.0f);
    writeFile(stateFolder / (state.name + ".bin"), bytes);
  }
}

namespace pockettts {

namespace {

// `pocket-tts-encoder <repository-folder>`: the Mimi encoder that cloning
// reads from the repository's root, beside "v2.1".
int runEncoderCommand(const std::vector<std::string>& args) {
  // Takes exactly the command word and one folder that doesn't start with "--". It exits with 2 on
  // bad usage, 1 on a write error and 0 on success.
  if (args.size() != 2 || args[1].starts_with("--")) {
    std::cerr << "usage: fixture-models pocket-tts-encoder <repository-folder>\n";
    return 2;
  }
  try {
    const auto bundle = mimiEncoderModel().writeCompiled(args[1]);
    std::cout << "wrote the PocketTTS fixture Mimi encoder at " << bundle.string() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "fixture-models pocket-tts-encoder: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

std::optional<int> runCommand(const std::vector<std::string>& args) {
  // Any other command word returns absent, so the caller can try other commands.
  if (!args.empty() && args[0] == "pocket-tts-encoder") return runEncoderCommand(args);
  if (args.empty() || args[0] != "pocket-tts") return std::nullopt;
  constexpr std::string_view usage = "usage: fixture-models pocket-tts <language-root> [--layers 6|24]\n";
  std::filesystem::path root;
  int layers = 6;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // A trailing "--layers" with no value falls through to the usage branch. `stoi` can't throw
    // here because the text is already checked.
    if (args[i] == "--layers" && i + 1 < args.size()) {
      const std::string& text = args[++i];
      if (text != "6" && text != "24") {
        return tools::usageError(usage, "fixture-models", "--layers must be 6 or 24, not \"" + text + "\"");
      }
      layers = std::stoi(text);
    } else if (root.empty() && !args[i].starts_with("--")) {
      root = args[i];
    } else {
      std::cerr << usage;
      return 2;
    }
  }
  if (root.empty()) {
    std::cerr << usage;
    return 2;
  }
  try {
    writePack(root, layers);
  } catch (const std::exception& e) {
    std::cerr << "fixture-models pocket-tts: " << e.what() << "\n";
    return 1;
  }
  std::cout << "wrote the PocketTTS fixture pack (" << layers << " layers) at " << root.string() << "\n";
  return 0;
}

void writePack(const std::filesystem::path& languageRoot, int layers) {
  // The snapshot has four cached rows and uses the "narrator" voice, so its level is 0.5. The
  // constants are written before the models.
  writePocketTtsConstants(languageRoot, layers, 4, "narrator");
  writeModels(languageRoot, layers);
}

}  // namespace pockettts

}  // namespace fixtures
