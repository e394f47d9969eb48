/*
 * Tests `load` and `loadVoice` against language packs built on disk. `PackFolder` gives each test
 * a fresh temporary `english` folder with a `constants_bin` directory, which holds the constants
 * files and the voice files alike. The helpers build those files: float arrays, safetensors files
 * made of a length prefix, a JSON header and data, and voices with one cache and one offset tensor
 * per layer. Most tests start from a good pack or voice and damage it, then `expectFailure` checks
 * the thrown `LoadError`. `LogCapture` collects log output so tests can assert the debug and info
 * messages.
 */
#include "Sonavek/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"
#include "tools/FixtureModels/PocketTtsFixture.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace sonavek;
using namespace sonavek::PocketTtsConstantsLoader;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {
namespace packtest {

// The static counter gives each instance its own numbered folder within a run, and the destructor
// removes that numbered parent, so the `english` folder and every file in it go with it.
struct PackFolder {
  fs::path root;
  PackFolder() {
    static int counter = 0;
    // The last folder is named `english` because the loader's info log names the pack by this
    // folder, as the first test expects.
    root = fs::temp_directory_path() / ("pocket-pack-" + std::to_string(++counter)) / "english";
    fs::create_directories(root / "constants_bin");
  }
  ~PackFolder() { fs::remove_all(root.parent_path()); }
  // Writing a name that already exists replaces the file, which is how cases swap a good file for
  // a damaged one.
  void write(const std::string& name, const Bytes& bytes) const {
    std::ofstream out(root / "constants_bin" / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
};

// Floats hold start, start+1, … in host byte order, then `extraBytes` of 0xEE padding; for
// example, floatBytes(32, 0, 2) is 130 bytes, whose last two the loader must ignore.
Bytes floatBytes(std::size_t count, float start = 0.0f, std::size_t extraBytes = 0) {
  Bytes out(count * 4 + extraBytes, 0xEE);
  for (std::size_t i = 0; i < count; ++i) {
    const float v = start + static_cast<float>(i);
    std::memcpy(out.data() + i * 4, &v, 4);
  }
  return out;
}

/// A safetensors file: the header text, its length in front, then `data`.
Bytes safetensors(const std::string& header, const Bytes& data = {}) {
  // The header length goes first as 8 little-endian bytes; for example, the header "{}" gives 02
  // 00 00 00 00 00 00 00.
  Bytes out(8);
  const std::uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

/// A voice of `layers` layers with S = `seq`: each layer's cache (seq × 2048
/// floats from 1000 × layer) and its offset (10 + layer).
Bytes voiceFile(int layers, int seq, const std::function<void(std::string&)>& editHeader = {}) {
  // The `__metadata__` member comes first and must be skipped by the loader.
  std::string header = "{\"__metadata__\":{\"format\":\"pt\"}";
  Bytes data;
  for (int layer = 0; layer < layers; ++layer) {
    const std::string name = "transformer.layers." + std::to_string(layer) + ".self_attn/";
    // A [2,1,seq,16,64] cache holds seq × 2048 floats, or seq × 8192 bytes; with seq = 2, layer
    // 0's cache spans [0,16384], its offset [16384,16392], and layer 1's cache starts at 16392,
    // numbers the header edits below match on.
    const Bytes cache = floatBytes(static_cast<std::size_t>(seq) * 2048, 1000.0f * static_cast<float>(layer));
    header += ",\"" + name + "cache\":{\"dtype\":\"F32\",\"shape\":[2,1," + std::to_string(seq) +
              ",16,64],\"data_offsets\":[" + std::to_string(data.size()) + "," +
              std::to_string(data.size() + cache.size()) + "]}";
    data.insert(data.end(), cache.begin(), cache.end());
    const std::int64_t offset = 10 + layer;
    header += ",\"" + name + "offset\":{\"dtype\":\"I64\",\"shape\":[1],\"data_offsets\":[" +
              std::to_string(data.size()) + "," + std::to_string(data.size() + 8) + "]}";
    // The offset is stored as 8 little-endian bytes to match its I64 dtype.
    for (int i = 0; i < 8; ++i) data.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
  }
  header += "}";
  // Edits run before `safetensors` writes the length prefix, so a longer or shorter header still
  // gets a correct length.
  if (editHeader) editHeader(header);
  return safetensors(header, data);
}

void replaceFirst(std::string& s, const std::string& from, const std::string& to) {
  const auto at = s.find(from);
  // On a miss the assertion fails the test and returns from this helper without editing.
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
}

// `expected` and `actual` are compared only for `invalidSize` errors.
struct Failure {
  LoadError::Kind kind;
  std::string text;
  std::int64_t expected = 0;
  std::int64_t actual = 0;
};

template <class F>
void expectFailure(F&& f, const Failure& want, const std::string& what) {
  // Only `LoadError` is caught; a load that returns normally is reported with `what` as the case
  // label.
  try {
    f();
    ADD_FAILURE() << what << ": no error";
  } catch (const LoadError& e) {
    EXPECT_EQ(e.kind(), want.kind) << what;
    EXPECT_EQ(e.text(), want.text) << what;
    if (want.kind == LoadError::Kind::invalidSize) {
      EXPECT_EQ(e.expected(), want.expected) << what;
      EXPECT_EQ(e.actual(), want.actual) << what;
    }
  }
}

// This is a small pack that loads: a 32-float bos with 2 trailing bytes, one 1024-float table row
// and the fixture tokenizer, with no `bos_before_voice.bin`.
void writeGoodPack(const PackFolder& pack) {
  pack.write("bos_emb.bin", floatBytes(32, 0.0f, 2));
  pack.write("text_embed_table.bin", floatBytes(1024));
  pack.write("tokenizer.model", fixtures::sentencePieceModel(fixtures::pocketTtsTokenizerEntries()));
}

}  // namespace packtest
}  // namespace

using packtest::expectFailure;
using packtest::Failure;
using packtest::floatBytes;
using packtest::PackFolder;
using packtest::replaceFirst;
using packtest::safetensors;
using packtest::voiceFile;
using LoadKind = LoadError::Kind;

TEST(PocketTtsConstantsLoaderTest, LoadsTheBundleIgnoringTrailingBytes) {
  testkit::LogCapture logs;
  PackFolder pack;
  packtest::writeGoodPack(pack);
  const auto bundle = load(pack.root);
  ASSERT_EQ(bundle.bosEmbedding.size(), 32u);
  EXPECT_EQ(bundle.bosEmbedding[31], 31.0f);
  ASSERT_EQ(bundle.textEmbedTable.size(), 1024u);
  EXPECT_EQ(bundle.textEmbedTable[1023], 1023.0f);
  EXPECT_EQ(bundle.tokenizer.pieces().size(), fixtures::pocketTtsTokenizerEntries().size());
  EXPECT_FALSE(bundle.bosBeforeVoice);
  // Without `bos_before_voice.bin`, the load still succeeds, leaves `bosBeforeVoice` empty and
  // logs this at debug level.
  EXPECT_EQ(logs.messages("PocketTtsConstantsLoader", platform::system::LogType::debug),
            std::vector<std::string>{"PocketTTS constants_bin/bos_before_voice.bin not present; cloned-voice v1 "
                                     "prefill will fail until the language pack is updated"});
  EXPECT_EQ(logs.infos("PocketTtsConstantsLoader"),
            std::vector<std::string>{"Loaded PocketTTS constants from english"});

  // This file is 1024 floats from 5.0 plus 3 stray bytes, so the optional file is read as exactly
  // 1024 floats.
  pack.write("bos_before_voice.bin", floatBytes(1024, 5.0f, 3));
  const auto withBos = load(pack.root);
  ASSERT_TRUE(withBos.bosBeforeVoice);
  EXPECT_EQ(withBos.bosBeforeVoice->size(), 1024u);
  EXPECT_EQ(withBos.bosBeforeVoice->front(), 5.0f);
}

// The cases follow the loader's read order: bos_emb, text_embed_table, tokenizer.model, then the
// optional bos_before_voice.
TEST(PocketTtsConstantsLoaderTest, RefusesMissingAndMissizedFilesInOrder) {
  testkit::LogCapture logs;
  struct Case {
    std::string what;
    std::function<void(const PackFolder&)> damage;
    Failure failure;
  } cases[] = {
      {"no bos", [](const PackFolder& p) { fs::remove(p.root / "constants_bin" / "bos_emb.bin"); },
       {LoadKind::fileNotFound, "bos_emb"}},
      {"short bos", [](const PackFolder& p) { p.write("bos_emb.bin", floatBytes(31)); },
       {LoadKind::invalidSize, "bos_emb", 32, 31}},
      {"bos and no table",
       [](const PackFolder& p) {
         p.write("bos_emb.bin", floatBytes(31));
         fs::remove(p.root / "constants_bin" / "text_embed_table.bin");
       },
       {LoadKind::invalidSize, "bos_emb", 32, 31}},  // the first failure ends the load
      {"no table", [](const PackFolder& p) { fs::remove(p.root / "constants_bin" / "text_embed_table.bin"); },
       {LoadKind::fileNotFound, "text_embed_table"}},
      {"empty table", [](const PackFolder& p) { p.write("text_embed_table.bin", {}); },
       {LoadKind::invalidSize, "text_embed_table", 1024, 0}},
      {"ragged table", [](const PackFolder& p) { p.write("text_embed_table.bin", floatBytes(1500)); },
       {LoadKind::invalidSize, "text_embed_table", 1024, 1500}},
      {"no tokenizer", [](const PackFolder& p) { fs::remove(p.root / "constants_bin" / "tokenizer.model"); },
       {LoadKind::fileNotFound, "tokenizer.model"}},
      {"bad tokenizer", [](const PackFolder& p) { p.write("tokenizer.model", {0x0B}); },
       {LoadKind::tokenizerLoadFailed,
        "The operation couldn\u2019t be completed. (SentencePieceProto.ParseError error 0.)"}},
      {"short bos_before_voice", [](const PackFolder& p) { p.write("bos_before_voice.bin", floatBytes(1023)); },
       {LoadKind::invalidSize, "bos_before_voice", 1024, 1023}},
  };
  for (const auto& c : cases) {
    // A fresh good pack per case keeps one case's damage out of the next.
    PackFolder pack;
    packtest::writeGoodPack(pack);
    c.damage(pack);
    expectFailure([&] { load(pack.root); }, c.failure, c.what);
  }
  // `description` renders the kind followed by its arguments, with the text quoted.
  EXPECT_EQ(LoadError::invalidSize("bos_emb", 32, 31).description(), "invalidSize(\"bos_emb\", 32, 31)");
}

TEST(PocketTtsConstantsLoaderTest, LoadsAShippedVoice) {
  testkit::LogCapture logs;
  PackFolder pack;
  // Two layers with seq 3 give each cache 6144 floats; layer 1's run from 1000 to 7143.
  pack.write("voice_1.safetensors", voiceFile(2, 3));
  const auto voice = loadVoice("voice_1", pack.root);
  // A voice read from safetensors carries only the cache snapshot, with no audio prompt.
  EXPECT_TRUE(voice.audioPrompt.empty());
  EXPECT_EQ(voice.promptLength, 0);
  ASSERT_TRUE(voice.cacheSnapshot);
  EXPECT_EQ(voice.cacheSnapshot->cacheSeqLen, 3);
  ASSERT_EQ(voice.cacheSnapshot->layers.size(), 2u);
  for (int layer = 0; layer < 2; ++layer) {
    const auto& cache = voice.cacheSnapshot->layers[static_cast<std::size_t>(layer)];
    ASSERT_EQ(cache.cache.size(), 3u * 2048u);
    EXPECT_EQ(cache.cache.front(), 1000.0f * static_cast<float>(layer));
    EXPECT_EQ(cache.cache.back(), 1000.0f * static_cast<float>(layer) + 3 * 2048 - 1);
    EXPECT_EQ(cache.offset, 10 + layer);
  }
  EXPECT_EQ(logs.infos("PocketTtsConstantsLoader"),
            std::vector<std::string>{"Loaded PocketTTS voice 'voice_1' from safetensors (2 layers, seq=3)"});

  // Names keep their letters (accented ones too), numbers and "_".
  pack.write("Zo\u00EBvoice.safetensors", voiceFile(1, 1));
  // "Zoë voice!" loses its space and "!" and finds Zoëvoice.safetensors.
  EXPECT_EQ(loadVoice("Zo\u00EB voice!", pack.root).cacheSnapshot->layers.size(), 1u);
  // A name with nothing left after filtering fails as not found, and the message quotes the name
  // as given.
  expectFailure([&] { loadVoice(" !?. ", pack.root); }, {LoadKind::fileNotFound, "invalid voice name:  !?. "}, "punctuation");
  // Path separators and dots are dropped: a name never leaves the pack's folder.
  EXPECT_EQ(loadVoice("../voice_1", pack.root).cacheSnapshot->layers.size(), 2u);
  // The not-found text is the filtered name plus ".safetensors".
  expectFailure([&] { loadVoice("nobody", pack.root); }, {LoadKind::fileNotFound, "nobody.safetensors"}, "missing");
}

TEST(PocketTtsConstantsLoaderTest, RefusesEveryFaultOfASafetensorsFile) {
  testkit::LogCapture logs;
  const std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
  // Eight 0xFF bytes make a header length of 2^64−1 in a 16-byte file.
  Bytes hugeHeader(16, 0);
  for (int i = 0; i < 8; ++i) hugeHeader[static_cast<std::size_t>(i)] = 0xFF;
  // Each entry file has 16 data bytes after the header, so offsets up to 16 fit and 17 overflows.
  const auto entry = [](const std::string& offsets) {
    return safetensors("{\"t\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":" + offsets + "}}", Bytes(16));
  };
  struct Case {
    std::string what;
    Bytes file;
    Failure failure;
  } cases[] = {
      {"7 bytes", Bytes(7), {LoadKind::invalidSize, "v.safetensors: too small", 8, 7}},
      {"header length above Int.max", hugeHeader,
       {LoadKind::invalidSize, "v.safetensors: header length 18446744073709551615 exceeds Int.max", int64Max, 16}},
      {"header overflow", Bytes{5, 0, 0, 0, 0, 0, 0, 0, '{', '}'}, {LoadKind::invalidSize, "v.safetensors: header overflow", 10, 5}},
      {"empty header object", safetensors("{}"),
       {LoadKind::invalidSize, "v.safetensors: no transformer.layers.*.self_attn/cache entries", 1, 0}},
      {"skipped members", safetensors("{\"__metadata__\":[1,2],\"n\":5}"),
       {LoadKind::invalidSize, "v.safetensors: no transformer.layers.*.self_attn/cache entries", 1, 0}},
      {"JSON", safetensors("{\"a\":"), {LoadKind::malformed, ""}},
      {"not an object", safetensors("[1]"), {LoadKind::malformed, "v.safetensors: header is not a JSON object"}},
      {"entry", safetensors("{\"t\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0]}}"),
       {LoadKind::malformed, "v.safetensors: malformed entry 't'"}},
      {"entry dtype", safetensors("{\"t\":{\"dtype\":1,\"shape\":[1],\"data_offsets\":[0,4]}}"),
       {LoadKind::malformed, "v.safetensors: malformed entry 't'"}},
      {"shape", safetensors("{\"t\":{\"dtype\":\"F32\",\"shape\":[\"1\"],\"data_offsets\":[0,4]}}"),
       {LoadKind::malformed, "v.safetensors: bad shape for 't'"}},
      {"offsets", entry("[0,\"4\"]"), {LoadKind::malformed, "v.safetensors: bad offsets for 't'"}},
      {"begin below zero", entry("[-4,4]"), {LoadKind::malformed, "v.safetensors: bad offsets for 't'"}},
      {"negative span", entry("[10,9]"), {LoadKind::invalidSize, "v.safetensors: negative span for 't'", 10, 9}},
      {"overflow", entry("[0,17]"), {LoadKind::invalidSize, "v.safetensors: tensor 't' overflows file", 24 + 16 + 42, 0}},
      {"empty span is fine", entry("[10,10]"),
       {LoadKind::invalidSize, "v.safetensors: no transformer.layers.*.self_attn/cache entries", 1, 0}},
  };
  for (auto& c : cases) {
    // These numbers depend on the header's length, so they are taken from the built file: expected
    // is the file size and actual is where the tensor would end, size − 16 + 17, one byte past the
    // end.
    if (c.what == "overflow") {
      const auto size = static_cast<std::int64_t>(c.file.size());
      c.failure.expected = size;
      c.failure.actual = size - 16 + 17;
    }
    PackFolder pack;
    pack.write("v.safetensors", c.file);
    // The parser's message is not fixed, so only its prefix is checked; rfind at position 0
    // returning 0 means the text starts with it.
    if (c.what == "JSON") {
      try {
        loadVoice("v", pack.root);
        ADD_FAILURE() << "no error";
      } catch (const LoadError& e) {
        EXPECT_EQ(e.kind(), LoadKind::malformed);
        EXPECT_EQ(e.text().rfind("v.safetensors: header JSON parse failed: ", 0), 0u) << e.text();
      }
      continue;
    }
    // Cases that pass the structure checks, such as an empty span [10,10], still fail for having
    // no cache entries, with expected 1 and actual 0.
    expectFailure([&] { loadVoice("v", pack.root); }, c.failure, c.what);
  }
}

TEST(PocketTtsConstantsLoaderTest, RefusesVoicesWhoseLayersDoNotFit) {
  testkit::LogCapture logs;
  using Edit = std::function<void(std::string&)>;
  struct Case {
    std::string what;
    int layers;
    Edit edit;
    Failure failure;
  } cases[] = {
      {"layers 0, 1 and 3", 3,
       [](std::string& h) {
         // Renaming layer 2's tensors to layer 3 leaves indices 0, 1 and 3, so the gap is reported
         // as expected 2, actual 3.
         replaceFirst(h, "transformer.layers.2.self_attn/cache", "transformer.layers.3.self_attn/cache");
         replaceFirst(h, "transformer.layers.2.self_attn/offset", "transformer.layers.3.self_attn/offset");
       },
       {LoadKind::invalidSize, "v.safetensors: layer indices not contiguous (gap at 2)", 2, 3}},
      {"offset missing", 2,
       [](std::string& h) { replaceFirst(h, "transformer.layers.1.self_attn/offset", "other"); },
       {LoadKind::malformed, "v.safetensors: cache/offset layer indices differ (caches: [0, 1], offsets: [0])"}},
      {"cache shape", 1, [](std::string& h) { replaceFirst(h, "[2,1,2,16,64]", "[2,1,2,16,32]"); },
       {LoadKind::malformed, "v.safetensors: unexpected cache shape [2, 1, 2, 16, 32]"}},
      {"shape mismatch", 2, [](std::string& h) { replaceFirst(h, "\"shape\":[2,1,2,16,64],\"data_offsets\":[16392", "\"shape\":[2,1,1,16,64],\"data_offsets\":[16392"); },
       {LoadKind::malformed, "v.safetensors: cache shape mismatch at layer 1 ([2, 1, 1, 16, 64] vs [2, 1, 2, 16, 64])"}},
      {"cache dtype", 1, [](std::string& h) { replaceFirst(h, "\"F32\"", "\"F16\""); },
       {LoadKind::malformed, "v.safetensors: layer 0 cache dtype F16 (want F32)"}},
      {"offset dtype", 1, [](std::string& h) { replaceFirst(h, "\"I64\"", "\"I32\""); },
       {LoadKind::malformed, "v.safetensors: layer 0 offset shape/dtype unexpected ([1], I32)"}},
      {"offset shape", 1, [](std::string& h) { replaceFirst(h, "\"shape\":[1]", "\"shape\":[1,1]"); },
       {LoadKind::malformed, "v.safetensors: layer 0 offset shape/dtype unexpected ([1, 1], I64)"}},
      {"short offset", 1, [](std::string& h) { replaceFirst(h, "[16384,16392]", "[16384,16388]"); },
       {LoadKind::malformed, "v.safetensors: layer 0 offset holds 4 bytes (want 8)"}},
      {"two names for one layer", 1,
       [](std::string& h) {
         // With one layer, the first "}}" closes the whole header, so the edit appends a member;
         // "+0" reads as index 0 and clashes with the real layer 0.
         replaceFirst(h, "}}", "},\"transformer.layers.+0.self_attn/cache\":{\"dtype\":\"F32\",\"shape\":[2,1,2,16,64],"
                               "\"data_offsets\":[0,16384]}}");
       },
       {LoadKind::malformed, "v.safetensors: duplicate layer index 0"}},
  };
  for (const auto& c : cases) {
    PackFolder pack;
    pack.write("v.safetensors", voiceFile(c.layers, 2, c.edit));
    expectFailure([&] { loadVoice("v", pack.root); }, c.failure, c.what);
  }
  // Names that do not fit the pattern are ignored.
  PackFolder pack;
  pack.write("v.safetensors", voiceFile(1, 2, [](std::string& h) {
    replaceFirst(h, "}}", "},\"transformer.layers.x.self_attn/cache\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,4]},"
                          "\"transformer.layers.7\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,4]},"
                          "\"transformer.layers..self_attn/cache\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,4]}}");
  }));
  // A counted "[1]"-shaped entry would fail the cache shape check, so one layer and no error show
  // that all three were skipped.
  EXPECT_EQ(loadVoice("v", pack.root).cacheSnapshot->layers.size(), 1u);
}

TEST(PocketTtsConstantsLoaderTest, HostileVoiceFilesFailOnlyWithErrors) {
  testkit::LogCapture logs;
  PackFolder pack;
  // A header nested deeper than any real one.
  pack.write("deep.safetensors", safetensors(std::string(100000, '[') + std::string(100000, ']')));
  EXPECT_THROW(loadVoice("deep", pack.root), LoadError);
  // Byte 0xFF is not valid UTF-8 in the key.
  pack.write("utf.safetensors", safetensors("{\"\xff\":1}"));
  EXPECT_THROW(loadVoice("utf", pack.root), LoadError);
  // Damaged copies of a good voice: bytes changed, the file cut short.
  const Bytes good = voiceFile(2, 1);
  // A fixed seed makes the damaged files the same on every run.
  std::mt19937 random(102);
  std::uniform_int_distribution<std::size_t> at(0, good.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 300; ++round) {
    Bytes damaged = good;
    // Mostly the header, where the structure is.
    for (int flips = 0; flips < 1 + round % 3; ++flips) {
      // Positions drawn over the whole file are folded into its first 700 bytes; each round
      // changes 1 to 3 bytes.
      damaged[at(random) % 700] = static_cast<std::uint8_t>(byte(random));
    }
    // Every fourth round also cuts the file to a random length from 0 to size − 1, so it is always
    // shorter.
    if (round % 4 == 0) damaged.resize(at(random));
    pack.write("d.safetensors", damaged);
    // A damaged file may still load, but then it must hold at least one layer; any other exception
    // fails the test.
    try {
      const auto voice = loadVoice("d", pack.root);
      EXPECT_FALSE(voice.cacheSnapshot->layers.empty());
    } catch (const LoadError&) {
    }
  }
}

TEST(PocketTtsConstantsLoaderTest, ReadsTheFixturePack) {
  testkit::LogCapture logs;
  const fs::path root = fs::temp_directory_path() / "pocket-fixture-pack" / "english";
  // The fixture pack has 6 layers and a cache length of 4, and its voice is named "narrator".
  fixtures::writePocketTtsConstants(root, 6, 4, "narrator");
  const auto bundle = load(root);
  ASSERT_EQ(bundle.bosEmbedding.size(), 32u);
  EXPECT_FLOAT_EQ(bundle.bosEmbedding[31], 0.31f);
  const std::size_t rows = fixtures::pocketTtsTokenizerEntries().size();
  ASSERT_EQ(bundle.textEmbedTable.size(), rows * 1024);
  // The table holds one 1024-float row per tokenizer entry, so row 5 starts at index 5120.
  EXPECT_EQ(bundle.textEmbedTable[1024 * 5], 5.0f);
  EXPECT_EQ(bundle.tokenizer.pieces().size(), rows);
  ASSERT_TRUE(bundle.bosBeforeVoice);
  EXPECT_EQ(bundle.bosBeforeVoice->front(), -1.0f);
  const auto voice = loadVoice("narrator", root);
  ASSERT_TRUE(voice.cacheSnapshot);
  EXPECT_EQ(voice.cacheSnapshot->cacheSeqLen, 4);
  ASSERT_EQ(voice.cacheSnapshot->layers.size(), 6u);
  EXPECT_EQ(voice.cacheSnapshot->layers[5].cache.size(), 4u * 2048u);
  EXPECT_EQ(voice.cacheSnapshot->layers[5].cache.front(), 5.0f);
  EXPECT_EQ(voice.cacheSnapshot->layers[5].offset, 4);
  fs::remove_all(root.parent_path());
}
