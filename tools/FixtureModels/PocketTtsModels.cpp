// The models of the PocketTTS fixture pack: the conditioning models write
// each vector into the cache row at the position, the flow-LM steps read the
// text rows back in order and name the token to speak, the flow decoder
// passes it on with a trace of noise, and the Mimi decoder renders it as the
// recogniser fixture's tone for that word.

#include "tools/FixtureModels/PocketTtsFixture.hpp"

#include "tools/FixtureModels/ParakeetFixture.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace fixtures::pockettts {

namespace {

using platform::ml::ArrayDataType;
using platform::ml::format::AttributeValue;

constexpr int64_t cacheRows = 512;
constexpr int64_t rowWidth = 1024;

Attributes pocketAttrs(std::initializer_list<std::pair<const std::string, AttributeValue>> l) { return Attributes(l); }

// Names the intermediate values of a program and spells the few idioms the
// models need in the interpreter's operations.
struct Program {
  ModelBuilder& b;
  int counter = 0;

  std::string fresh() { return "v" + std::to_string(counter++); }
  std::string op(const std::string& name, std::vector<std::string> inputs, Attributes a = {}) {
    auto out = fresh();
    b.op(name, std::move(inputs), {out}, std::move(a));
    return out;
  }
  std::string scale(const std::string& x, double s, double bias) {
    return op("scale", {x}, pocketAttrs({{"scale", s}, {"bias", bias}}));
  }
  std::string slice(const std::string& x, int64_t axis, int64_t begin, int64_t end) {
    return op("slice", {x}, pocketAttrs({{"axis", axis}, {"begin", begin}, {"end", end}}));
  }
  std::string reshape(const std::string& x, std::vector<int64_t> shape) {
    return op("reshape", {x}, pocketAttrs({{"shape", std::move(shape)}}));
  }
  std::string sum(const std::string& x, int64_t axis, bool keep = false) {
    return op("reduce_sum", {x}, pocketAttrs({{"axis", axis}, {"keepDims", keep}}));
  }
  // 1 where the integer-valued x is at least 1, else 0.
  std::string atLeastOne(const std::string& x) { return op("minimum", {op("relu", {x}), "one"}); }
  // 1 where the integer-valued a equals b, else 0.
  std::string equal(const std::string& a, const std::string& c) {
    return op("relu", {scale(op("abs", {op("sub", {a, c})}), -1.0, 1.0)});
  }
};

void declareConstants(ModelBuilder& b) {
  b.constant("one", {1}, {1.0});
  std::vector<float> rows(static_cast<size_t>(cacheRows));
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>(i);
  b.weight("row_index", {cacheRows, 1}, rows);
}

struct RowWrite {
  std::string keep;   ///< [512, 1]: 1 where the cache keeps its row
  std::string added;  ///< [512, 1024]: the rows written
};

// The rows of `conditioning` ([N, 1024], the first `count` of them valid)
// placed from `position` on.
RowWrite placeRows(Program& p, const std::string& conditioning, const std::string& count, const std::string& position) {
  const auto ones = p.scale(conditioning, 0.0, 1.0);
  const auto onesColumn = p.slice(ones, 1, 0, 1);                                       // [N, 1]
  const auto index = p.op("cumsum", {onesColumn}, pocketAttrs({{"axis", int64_t{0}}, {"exclusive", true}}));
  const auto indexRow = p.reshape(index, {1, -1});                                       // [1, N]: 0...N-1
  const auto offset = p.op("sub", {p.op("sub", {"row_index", indexRow}), position});     // [512, N]
  const auto hit = p.equal(offset, p.scale(position, 0.0, 0.0));
  const auto valid = p.atLeastOne(p.op("sub", {count, indexRow}));                      // [1, N]
  const auto placement = p.op("mul", {hit, valid});
  RowWrite w;
  w.added = p.op("matmul", {placement, conditioning});
  w.keep = p.scale(p.sum(placement, 1, true), -1.0, 1.0);
  return w;
}

// The cache of one layer ([..., 512, 1024] as `shape`) with the rows written.
std::string writeRows(Program& p, const std::string& cache, const RowWrite& w, std::vector<int64_t> rowsShape,
                      std::vector<int64_t> outShape) {
  const auto rows = p.reshape(cache, std::move(rowsShape));
  const auto kept = p.op("mul", {rows, w.keep});
  return p.reshape(p.op("add", {kept, w.added}), std::move(outShape));
}

const std::vector<int64_t> jointShape = {2, 1, cacheRows, 16, 64};
const std::vector<int64_t> splitShape = {1, cacheRows, 16, 64};

void cacheInputs(ModelBuilder& b, int layers, bool split, bool optionalValid) {
  (void)optionalValid;
  for (int i = 0; i < layers; ++i) {
    const auto n = std::to_string(i);
    if (split) {
      b.input("k_cache" + n, ArrayDataType::float32, splitShape);
      b.input("v_cache" + n, ArrayDataType::float32, splitShape);
    } else {
      b.input("cache" + n, ArrayDataType::float32, jointShape);
    }
    b.input("position" + n, ArrayDataType::float32, {1});
  }
}

// Writes every layer's cache with `w` and advances its position by `advance`.
void cacheOutputs(Program& p, int layers, bool split, const RowWrite& w, const std::string& advance) {
  ModelBuilder& b = p.b;
  for (int i = 0; i < layers; ++i) {
    const auto n = std::to_string(i);
    if (split) {
      b.op("identity", {writeRows(p, "k_cache" + n, w, {cacheRows, rowWidth}, splitShape)}, {"new_k_cache" + n});
      b.op("identity", {writeRows(p, "v_cache" + n, w, {cacheRows, rowWidth}, splitShape)}, {"new_v_cache" + n});
      b.op("add", {"position" + n, advance}, {"new_position" + n});
      b.output("new_k_cache" + n, ArrayDataType::float32, splitShape);
      b.output("new_v_cache" + n, ArrayDataType::float32, splitShape);
      b.output("new_position" + n, ArrayDataType::float32, {1});
    } else {
      // Names as a converter leaves them: the cache's number is 2i + 1.
      const std::string cacheName = "new_cache_" + std::to_string(2 * i + 1) + "_internal_tensor_assign";
      b.op("identity", {writeRows(p, "cache" + n, w, {2, cacheRows, rowWidth}, jointShape)}, {cacheName});
      b.op("add", {"position" + n, advance}, {"var_position_" + n});
      b.output(cacheName, ArrayDataType::float32, jointShape);
      b.output("var_position_" + n, ArrayDataType::float32, {1});
    }
  }
}

struct StepReadout {
  std::string transformerOut;  ///< [1024]
  std::string eos;             ///< [1]
  RowWrite stepRow;            ///< the frame's own row at the position
};

// What the flow-LM step reads from layer 0's keys `keys` ([512, 1024]) at
// `position`: frame g = the rows this step wrote before; the k-th text row
// (k = g / 6, in cache order, wherever the voice and the step rows lie)
// sounds for frames 6k...6k+2, then three frames are silent; past the last
// text row the end-of-speech logit rises from -10 to 2. The level is the
// loudest voice row's.
StepReadout stepReadout(Program& p, const std::string& keys, const std::string& position) {
  const auto tokens = p.slice(keys, 1, tokenColumn, tokenColumn + 1);                   // [512, 1]
  const auto isText = p.slice(keys, 1, textColumn, textColumn + 1);                     // [512, 1]
  const auto textRows = p.sum(isText, 0);
  const auto level = p.op("reduce_max", {p.slice(keys, 1, levelColumn, levelColumn + 1)},
                          pocketAttrs({{"axis", int64_t{0}}, {"keepDims", false}}));
  const auto frames = p.sum(p.slice(keys, 1, stepColumn, stepColumn + 1), 0);
  const auto word = p.op("floor", {p.op("div", {frames, "six"})});
  const auto phase = p.op("sub", {frames, p.scale(word, 6.0, 0.0)});
  const auto sounding = p.op("mul", {p.atLeastOne(p.scale(phase, -1.0, 3.0)), p.atLeastOne(p.op("sub", {textRows, word}))});
  // The text rows before each row: the k-th text row is the one with k
  // before it.
  const auto rank = p.op("cumsum", {isText}, pocketAttrs({{"axis", int64_t{0}}, {"exclusive", true}}));
  const auto hit = p.op("mul", {p.equal(rank, word), isText});                        // [512, 1]
  const auto token = p.sum(p.op("mul", {hit, tokens}), 0);                             // [1]
  const auto spoken = p.op("mul", {token, sounding});
  const auto done = p.atLeastOne(p.scale(p.op("sub", {frames, p.scale(textRows, 6.0, 0.0)}), 1.0, 1.0));
  StepReadout r;
  r.eos = p.scale(done, 12.0, -10.0);
  r.transformerOut = p.op("concat", {spoken, level, "zeros_1022"}, pocketAttrs({{"axis", int64_t{0}}}));
  const auto at = p.equal("row_index", position);  // [512, 1]
  r.stepRow.keep = p.scale(at, -1.0, 1.0);
  r.stepRow.added = p.op("mul", {at, "step_row"});
  return r;
}

void declareStepConstants(ModelBuilder& b) {
  b.constant("six", {1}, {6.0});
  b.weight("zeros_1022", {rowWidth - 2}, std::vector<float>(static_cast<size_t>(rowWidth - 2), 0.0f));
  std::vector<float> stepRow(static_cast<size_t>(rowWidth), 0.0f);
  stepRow[stepColumn] = 1.0f;
  b.weight("step_row", {1, rowWidth}, stepRow);
}

// latent = the transformer output's first 32 values + noise / 1000.
std::string fusedFlow(Program& p, const std::string& transformerOut2d, const std::string& noise) {
  const auto head = p.slice(transformerOut2d, 1, 0, 32);
  return p.op("add", {head, p.scale(noise, 0.001, 0.0)});
}

}  // namespace

std::vector<double> frequencyTable() {
  const auto entries = pocketTtsTokenizerEntries();
  std::vector<double> table(entries.size(), 0.0);
  const auto& words = parakeet::toneWords();
  for (size_t w = 0; w < words.size(); ++w) {
    table[1 + 2 * w] = words[w].frequencyHz;
    table[2 + 2 * w] = words[w].frequencyHz;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].piece == ".") table[i] = words[*parakeet::wordIndex("period")].frequencyHz;
  }
  return table;
}

ModelBuilder condPrefillModel(int layers, bool split) {
  ModelBuilder b(split ? "cond_prefill_ane" : "cond_prefill");
  ShapeConstraint rows;
  rows.kind = ShapeConstraint::Kind::range;
  rows.sizeRanges = {{1, 1}, {1, 256}, {rowWidth, rowWidth}};
  // One vector (a cond_step call) or a batch of up to 256.
  b.input("conditioning", ArrayDataType::float32, {1, 256, rowWidth}, rows);
  b.input("valid_len", ArrayDataType::float32, {1}, {}, true);
  cacheInputs(b, layers, split, true);
  declareConstants(b);
  Program p{b};
  const auto vectors = p.reshape("conditioning", {-1, rowWidth});
  // Without "valid_len" (a single step) the one vector counts.
  const auto count = p.sum(p.slice(p.scale(vectors, 0.0, 1.0), 1, 0, 1), 0);
  const auto single = p.atLeastOne(p.scale(count, -1.0, 2.0));
  const auto valid = p.op("maximum", {"valid_len", single});
  const auto w = placeRows(p, vectors, valid, "position0");
  cacheOutputs(p, layers, split, w, valid);
  return b;
}

ModelBuilder flowlmStepModel(int layers, bool split, const std::string& name) {
  ModelBuilder b(name);
  b.input("sequence", ArrayDataType::float32, {1, 1, 32});
  if (!split) b.input("bos_emb", ArrayDataType::float32, {32});
  cacheInputs(b, layers, split, false);
  declareConstants(b);
  declareStepConstants(b);
  Program p{b};
  const auto keys = split ? p.reshape("k_cache0", {cacheRows, rowWidth})
                          : p.reshape(p.slice("cache0", 0, 0, 1), {cacheRows, rowWidth});
  const auto r = stepReadout(p, keys, "position0");
  const std::string transformerName = split ? "transformer_out" : "var_transformer_out";
  const std::string eosName = split ? "is_eos" : "var_eos_logit";
  b.op("reshape", {r.transformerOut}, {transformerName}, pocketAttrs({{"shape", std::vector<int64_t>{1, 1, rowWidth}}}));
  b.op("reshape", {r.eos}, {eosName}, pocketAttrs({{"shape", std::vector<int64_t>{1, 1, 1}}}));
  b.output(transformerName, ArrayDataType::float32, {1, 1, rowWidth});
  b.output(eosName, ArrayDataType::float32, {1, 1, 1});
  cacheOutputs(p, layers, split, r.stepRow, "one");
  return b;
}

ModelBuilder flowDecoderModel() {
  ModelBuilder b("flow_decoder_fused");
  b.input("transformer_out", ArrayDataType::float32, {1, rowWidth});
  b.input("latent_init", ArrayDataType::float32, {1, 32});
  Program p{b};
  b.op("identity", {fusedFlow(p, "transformer_out", "latent_init")}, {"latent_final"});
  b.output("latent_final", ArrayDataType::float32, {1, 32});
  return b;
}

ModelBuilder mimiDecoderModel(ArrayDataType audioType) {
  ModelBuilder b("mimi_decoder");
  b.input("latent", ArrayDataType::float32, {1, 32});
  for (const auto& s : mimiStates()) b.input(s.name, ArrayDataType::float32, s.shape);
  const auto table = frequencyTable();
  b.weight("frequency", {static_cast<int64_t>(table.size())}, std::vector<float>(table.begin(), table.end()));
  std::vector<float> cycles(samplesPerFrame);
  for (int t = 0; t < samplesPerFrame; ++t) cycles[static_cast<size_t>(t)] = static_cast<float>(t);
  b.weight("sample_index", {samplesPerFrame}, cycles);
  b.constant("last_token", {1}, {static_cast<double>(table.size() - 1)});
  b.constant("one", {1}, {1.0});
  Program p{b};
  const auto token = p.op("floor", {p.scale(p.reshape(p.slice("latent", 1, 0, 1), {1}), 1.0, 0.5)});
  const auto clamped = p.scale(p.op("minimum", {p.op("relu", {token}), "last_token"}), 1.0, 0.0);
  const auto index = p.op("cast", {clamped}, pocketAttrs({{"dataType", std::string("int32")}}));
  const auto hz = p.op("gather", {"frequency", index}, pocketAttrs({{"axis", int64_t{0}}}));
  // Pieces without a tone (frequency 0) are silent, not a constant offset.
  const auto level = p.op("mul", {p.reshape(p.slice("latent", 1, 1, 2), {1}), p.op("minimum", {hz, "one"})});
  // The phase runs on in cycles from the state: a tone continues from frame
  // to frame, and a decoder fed no state restarts it.
  const auto perSample = p.scale(hz, 1.0 / sampleRate, 0.0);
  const auto cyclesNow = p.op("add", {p.op("mul", {"sample_index", perSample}), "attn0_offset"});
  const auto wave = p.op("sin", {p.scale(cyclesNow, 2.0 * std::numbers::pi, 0.0)});
  b.op("reshape", {p.op("mul", {wave, level})}, {"audio_out"}, pocketAttrs({{"shape", std::vector<int64_t>{1, 1, samplesPerFrame}}}));
  const auto end = p.op("add", {p.scale(perSample, samplesPerFrame, 0.0), "attn0_offset"});
  b.op("sub", {end, p.op("floor", {end})}, {"var_offset_3"});
  b.op("add", {"attn1_offset", "one"}, {"var_offset_11"});
  b.op("identity", {"latent"}, {"var_latent_7"});
  b.output("audio_out", audioType, {1, 1, samplesPerFrame});
  b.output("var_offset_3", ArrayDataType::float32, {1});
  b.output("var_offset_11", ArrayDataType::float32, {1});
  b.output("var_latent_7", ArrayDataType::float32, {1, 32});
  return b;
}

ModelBuilder stateModel(int layers, bool withNewPosition, bool withEos) {
  auto declareStates = [layers](ModelBuilder& m) {
    for (int i = 0; i < layers; ++i) {
      m.state("k_cache" + std::to_string(i), ArrayDataType::float16, splitShape);
      m.state("v_cache" + std::to_string(i), ArrayDataType::float16, splitShape);
    }
  };
  auto writeStates = [layers](Program& p, const RowWrite& w) {
    for (int i = 0; i < layers; ++i) {
      for (const char* kind : {"k_cache", "v_cache"}) {
        const std::string name = kind + std::to_string(i);
        const auto now = p.op("read_state", {}, pocketAttrs({{"state", name}}));
        p.b.op("write_state", {writeRows(p, now, w, {cacheRows, rowWidth}, splitShape)}, {},
               pocketAttrs({{"state", name}}));
      }
    }
  };

  ModelBuilder generate("pocket_state");
  declareStates(generate);
  generate.input("sequence", ArrayDataType::float32, {1, 1, 32});
  generate.input("latent_init", ArrayDataType::float32, {1, 32});
  generate.input("position", ArrayDataType::float32, {1});
  declareConstants(generate);
  declareStepConstants(generate);
  {
    Program p{generate};
    const auto keys = p.reshape(p.op("read_state", {}, pocketAttrs({{"state", std::string("k_cache0")}})),
                                {cacheRows, rowWidth});
    const auto r = stepReadout(p, keys, "position");
    // Only the cache the step reads takes its row: rewriting all 2 x layers
    // state tensors per frame would cost the interpreter far more than the
    // frame itself, and nothing reads the others.
    p.b.op("write_state", {writeRows(p, keys, r.stepRow, {cacheRows, rowWidth}, splitShape)}, {},
           pocketAttrs({{"state", std::string("k_cache0")}}));
    generate.op("identity", {fusedFlow(p, p.reshape(r.transformerOut, {1, rowWidth}), "latent_init")}, {"latent_final"});
    generate.output("latent_final", ArrayDataType::float32, {1, 32});
    if (withEos) {
      generate.op("reshape", {r.eos}, {"is_eos"}, pocketAttrs({{"shape", std::vector<int64_t>{1, 1, 1}}}));
      generate.output("is_eos", ArrayDataType::float32, {1, 1, 1});
    }
  }

  ModelBuilder prefill("prefill");
  declareStates(prefill);
  prefill.input("conditioning", ArrayDataType::float32, {1, 256, rowWidth});
  prefill.input("valid_len", ArrayDataType::float32, {1});
  prefill.input("position", ArrayDataType::float32, {1});
  declareConstants(prefill);
  {
    Program p{prefill};
    const auto w = placeRows(p, p.reshape("conditioning", {-1, rowWidth}), "valid_len", "position");
    writeStates(p, w);
    if (withNewPosition) {
      prefill.op("add", {"position", "valid_len"}, {"new_position"});
      prefill.output("new_position", ArrayDataType::float32, {1});
    }
  }
  generate.defaultFunction("generate").addFunction(prefill);
  return generate;
}

ModelBuilder mimiEncoderModel(ArrayDataType type) {
  constexpr int64_t frames = 125;
  ModelBuilder b("mimi_encoderv2");
  b.input("audio", ArrayDataType::float32, {1, 1, frames * samplesPerFrame});
  std::vector<float> levelRow(static_cast<size_t>(rowWidth), 0.0f);
  levelRow[levelColumn] = 1.0f;
  b.weight("level_row", {1, rowWidth}, levelRow);
  Program p{b};
  const auto perFrame = p.reshape("audio", {frames, samplesPerFrame});
  const auto peak = p.op("reduce_max", {p.op("abs", {perFrame})}, pocketAttrs({{"axis", int64_t{1}}, {"keepDims", true}}));
  b.op("reshape", {p.op("mul", {peak, "level_row"})}, {"conditioning"},
       pocketAttrs({{"shape", std::vector<int64_t>{1, frames, rowWidth}}}));
  b.output("conditioning", type, {1, frames, rowWidth});
  return b;
}

void writeModels(const std::filesystem::path& languageRoot, int layers) {
  condPrefillModel(layers, false).writeCompiled(languageRoot);
  condPrefillModel(layers, true).writeCompiled(languageRoot);
  flowlmStepModel(layers, false, "flowlm_step").writeCompiled(languageRoot);
  flowlmStepModel(layers, false, "flowlm_stepv2").writeCompiled(languageRoot);
  flowlmStepModel(layers, true, "flowlm_step_ane").writeCompiled(languageRoot);
  flowDecoderModel().writeCompiled(languageRoot);
  mimiDecoderModel().writeCompiled(languageRoot);
  stateModel(layers).writeCompiled(languageRoot);
}

}  // namespace fixtures::pockettts
