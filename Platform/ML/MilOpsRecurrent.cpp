// Recurrent layers (lstm, gru) and the state operations.

#include "Platform/ML/MilOps.hpp"
#include "Platform/ML/State.hpp"

#include "Platform/DSP/Vector.hpp"

#include <cmath>
#include <cstring>

namespace platform::ml::mil {

namespace {

using Activation = float (*)(float);

// The activations are plain functions so that one `Activation` pointer can be picked once per op
// and called per element; for example, the hard sigmoid gives 0.5 at 0 and reaches 1 at 2.5 and 0
// at -2.5.
float sigmoidF(float v) { return 1.0f / (1.0f + std::exp(-v)); }
float tanhF(float v) { return std::tanh(v); }
float reluF(float v) { return v > 0 ? v : 0.0f; }
float linearF(float v) { return v; }
float hardSigmoidF(float v) { return std::min(std::max(0.2f * v + 0.5f, 0.0f), 1.0f); }

// Reads the string attribute `name`, or `fallback` when it is absent, and maps it to one of the
// functions above; both spellings of the hard sigmoid lead to the same function, and any other
// name fails the op.
Activation activation(const OpContext& c, const char* name, const char* fallback) {
  const std::string a = c.string(name, fallback);
  if (a == "sigmoid") return sigmoidF;
  if (a == "tanh") return tanhF;
  if (a == "relu") return reluF;
  if (a == "linear") return linearF;
  if (a == "sigmoid_hard" || a == "hard_sigmoid") return hardSigmoidF;
  if (a == "scaled_tanh") return tanhF;  // with its default α = β = 1
  c.fail("unknown activation \"" + a + "\"");
}

// x·Wᵀ for all time steps at once: [T·B, G·H].
std::vector<float> inputProjection(const float* x, int64_t rows, int64_t in, const float* w, int64_t out) {
  // The result starts as zeros, so when rows, out or in is zero the product is skipped; with `in`
  // zero every entry correctly stays zero.
  std::vector<float> r(static_cast<size_t>(rows * out), 0.0f);
  // Row-major r[rows × out] = x[rows × in] · wᵀ: w is stored [out × in] and transposed, the
  // leading dimensions are in, in and out, and beta 0 overwrites r.
  if (rows && out && in)
    dsp::sgemm(false, true, static_cast<size_t>(rows), static_cast<size_t>(out), static_cast<size_t>(in), 1.0f, x,
               static_cast<size_t>(in), w, static_cast<size_t>(in), 0.0f, r.data(), static_cast<size_t>(out));
  return r;
}

// One direction's weights. Float32 weights (constant weights are widened
// to float32 when the program is loaded) are read where they lie: a
// decoder's LSTM of 640 runs once per emitted token, and copying its 13 MB
// of weights on every step cost far more than the step's arithmetic.
// Other element types are converted into the record's own storage, which
// moves with it (the record is not copied).
struct Direction {
  // Points either into the input tensor's float32 data or into `wihScratch_`; the same holds for
  // `whh`.
  const float* wih = nullptr;
  const float* whh = nullptr;
  // gates · hidden values, zeros when the op has no bias.
  std::vector<float> bias;
  std::vector<float> peephole;  ///< lstm: input, forget, output gates (zeros when absent)
  // When set, the time loop runs from step T - 1 down to 0.
  bool reverse = false;

  Direction() = default;
  Direction(Direction&&) = default;
  Direction& operator=(Direction&&) = default;
  // Copying is deleted because a copy's `wih`/`whh` could still point into the source's scratch
  // vectors; a move keeps the vectors' buffers, so the pointers stay valid.
  Direction(const Direction&) = delete;
  Direction& operator=(const Direction&) = delete;

 private:
  // Only `direction()` fills the scratch vectors, which back `wih`/`whh` when the weights are not
  // float32.
  friend Direction direction(OpContext&, const char*, const char*, const char*, int64_t, int64_t, int64_t);
  std::vector<float> wihScratch_, whhScratch_;
};

// Checks the weights by element count only, not by shape: weight_ih must hold gates · hidden · in
// values and weight_hh gates · hidden · hidden. For example, an LSTM with H = 640 needs 4 · 640 ·
// 640 values in weight_hh.
Direction direction(OpContext& c, const char* wih, const char* whh, const char* bias, int64_t gates, int64_t hidden,
                    int64_t in) {
  Direction d;
  const Tensor& ih = c.tensor(wih);
  const Tensor& hh = c.tensor(whh);
  if (ih.count() != gates * hidden * in || hh.count() != gates * hidden * hidden)
    c.fail(std::string(wih) + " / " + whh + " do not fit the input and hidden sizes");
  d.wih = ih.f32(d.wihScratch_);
  d.whh = hh.f32(d.whhScratch_);
  // Zeros by default; a given bias replaces them and must then hold exactly gates · hidden values.
  d.bias.assign(static_cast<size_t>(gates * hidden), 0.0f);
  if (c.has(bias)) {
    d.bias = c.tensor(bias).floats();
    if (static_cast<int64_t>(d.bias.size()) != gates * hidden) c.fail(std::string(bias) + " must hold " + std::to_string(gates * hidden) + " values");
  }
  return d;
}

// The initial state is flattened [batch × width]. Zeros stand in when the argument is absent;
// otherwise the value count must match, whatever the given shape.
std::vector<float> initial(OpContext& c, const char* name, int64_t batch, int64_t width) {
  if (!c.has(name)) return std::vector<float>(static_cast<size_t>(batch * width), 0.0f);
  auto v = c.tensor(name).floats();
  if (static_cast<int64_t>(v.size()) != batch * width) c.fail(std::string(name) + " must hold " + std::to_string(batch * width) + " values");
  return v;
}

// Runs each direction over all T steps for every batch row and writes three outputs: y as [T or 1,
// B, D·H], then the final h and the final cell state, each [B, D·H]. The forward direction fills
// columns 0..H-1 of the last axis and the backward one H..2H-1.
void lstm(OpContext& c) {
  const Tensor& x = c.tensor("x");
  if (x.rank() != 3) c.fail("x must be [T, B, I]");
  const int64_t T = x.shape[0], B = x.shape[1], I = x.shape[2];
  const Tensor& whh0 = c.tensor("weight_hh");
  // Only the row count's divisibility is checked here, and H comes from the column count. The
  // count check in `direction()` then ties the rows to 4H: weight_hh [2560, 640] gives H = 640 and
  // 2560 · 640 = 4 · 640 · 640.
  if (whh0.rank() != 2 || whh0.shape[0] % 4 != 0) c.fail("weight_hh must be [4H, H]");
  const int64_t H = whh0.shape[1];
  const std::string dir = c.string("direction", "forward");
  if (dir != "forward" && dir != "reverse" && dir != "bidirectional") c.fail("unknown direction \"" + dir + "\"");
  const bool bi = dir == "bidirectional";
  const int64_t D = bi ? 2 : 1;
  std::vector<Direction> dirs;
  dirs.push_back(direction(c, "weight_ih", "weight_hh", "bias", 4, H, I));
  // Only "reverse" reverses the first direction; in "bidirectional" it stays forward and the
  // second one runs backward.
  dirs[0].reverse = dir == "reverse";
  if (bi) {
    dirs.push_back(direction(c, "weight_ih_back", "weight_hh_back", "bias_back", 4, H, I));
    dirs[1].reverse = true;
  }
  for (int64_t d = 0; d < D; ++d) {
    const char* name = d == 0 ? "peephole" : "peephole_back";
    auto& p = dirs[static_cast<size_t>(d)].peephole;
    // Zero peepholes make the peephole terms below vanish, giving a plain LSTM.
    p.assign(static_cast<size_t>(3 * H), 0.0f);
    if (c.has(name)) {
      p = c.tensor(name).floats();
      if (static_cast<int64_t>(p.size()) != 3 * H) c.fail(std::string(name) + " must hold " + std::to_string(3 * H) + " values");
    }
  }
  const Activation ra = activation(c, "recurrent_activation", "sigmoid");
  const Activation ca = activation(c, "cell_activation", "tanh");
  const Activation ha = activation(c, "activation", "tanh");
  // The cell state is clipped to [-clip, clip] (no clipping when absent).
  const float clip = static_cast<float>(c.number("clip", INFINITY));
  const bool sequence = c.flag("output_sequence", false);
  // For each batch row, initial_h and initial_c hold both directions side by side, with direction
  // d at offset d·H of the row's D·H values.
  const auto h0 = initial(c, "initial_h", B, D * H), c0 = initial(c, "initial_c", B, D * H);
  std::vector<float> s;
  const float* xa = x.f32(s);
  float *yo, *ho, *co;
  Tensor y = c.allocF32(0, {sequence ? T : 1, B, D * H}, &yo);
  Tensor hOut = c.allocF32(1, {B, D * H}, &ho);
  Tensor cOut = c.allocF32(2, {B, D * H}, &co);
  // Shared by both directions and all batch rows; it is refilled for each row at each step.
  std::vector<float> gates(static_cast<size_t>(4 * H));
  for (int64_t d = 0; d < D; ++d) {
    const Direction& w = dirs[static_cast<size_t>(d)];
    // One projection per direction covers all T·B input rows. The row for step t and batch b
    // starts at (t·B + b) · 4H.
    const auto proj = inputProjection(xa, T * B, I, w.wih, 4 * H);
    std::vector<float> h(static_cast<size_t>(B * H)), cell(static_cast<size_t>(B * H));
    // Copies this direction's slice of the initial state into its own working h and cell.
    for (int64_t b = 0; b < B; ++b)
      for (int64_t k = 0; k < H; ++k) {
        h[b * H + k] = h0[b * D * H + d * H + k];
        cell[b * H + k] = c0[b * D * H + d * H + k];
      }
    for (int64_t step = 0; step < T; ++step) {
      const int64_t t = w.reverse ? T - 1 - step : step;
      for (int64_t b = 0; b < B; ++b) {
        const float* p = proj.data() + (t * B + b) * 4 * H;
        // Starts the gates from projection plus bias; the sgemv below adds whh · h with beta 1.
        for (int64_t g = 0; g < 4 * H; ++g) gates[g] = p[g] + w.bias[g];
        // The product reads h of this batch row before the loop below overwrites it, so every gate
        // sees the previous step's h.
        dsp::sgemv(static_cast<size_t>(4 * H), static_cast<size_t>(H), 1.0f, w.whh, static_cast<size_t>(H),
                   h.data() + b * H, 1.0f, gates.data());
        // Gate order: input, forget, output, cell. The peepholes of the
        // input and forget gates see the previous cell state, the output
        // gate's the new one.
        const float* ph = w.peephole.data();
        for (int64_t k = 0; k < H; ++k) {
          // `cs` is updated in place. The input and forget gates are computed before the update,
          // so they see the old cell state.
          float& cs = cell[b * H + k];
          const float gi = ra(gates[k] + ph[k] * cs), gf = ra(gates[H + k] + ph[H + k] * cs);
          cs = gf * cs + gi * ca(gates[3 * H + k]);
          // With the default infinite clip this changes nothing; with clip 3, a cell value of 4.2
          // becomes 3.
          cs = std::clamp(cs, -clip, clip);
          // The output gate's peephole uses the updated cell, and h is that gate times the hidden
          // activation of the cell.
          h[b * H + k] = ra(gates[2 * H + k] + ph[2 * H + k] * cs) * ha(cs);
        }
      }
      // A reverse layer gives its steps in the order it took them; the
      // backward half of a bidirectional one is aligned with the input.
      const int64_t at = bi ? t : step;
      if (sequence)
        for (int64_t b = 0; b < B; ++b) std::memcpy(yo + (at * B + b) * D * H + d * H, h.data() + b * H, static_cast<size_t>(H) * 4);
    }
    // After the time loop, h and cell hold the state after the direction's last step; for a
    // backward run that is the state after t = 0. Without output_sequence, y's single time row
    // also gets this final h.
    for (int64_t b = 0; b < B; ++b) {
      std::memcpy(ho + b * D * H + d * H, h.data() + b * H, static_cast<size_t>(H) * 4);
      std::memcpy(co + b * D * H + d * H, cell.data() + b * H, static_cast<size_t>(H) * 4);
      if (!sequence) std::memcpy(yo + b * D * H + d * H, h.data() + b * H, static_cast<size_t>(H) * 4);
    }
  }
  c.set(0, std::move(y));
  c.set(1, std::move(hOut));
  c.set(2, std::move(cOut));
}

// A single-direction GRU. It writes y as [T or 1, B, H] and the final h as [B, H]; h is updated in
// place for each batch row at each step.
void gru(OpContext& c) {
  const Tensor& x = c.tensor("x");
  if (x.rank() != 3) c.fail("x must be [T, B, I]");
  const int64_t T = x.shape[0], B = x.shape[1], I = x.shape[2];
  const Tensor& whh0 = c.tensor("weight_hh");
  // H comes from the columns. The count check in `direction()` with 3 gates ties the rows to 3H.
  if (whh0.rank() != 2 || whh0.shape[0] % 3 != 0) c.fail("weight_hh must be [3H, H]");
  const int64_t H = whh0.shape[1];
  const std::string dir = c.string("direction", "forward");
  if (dir == "bidirectional")
    c.fail("gru has no bidirectional form (only forward and reverse); a program runs a forward and a reverse gru instead");
  if (dir != "forward" && dir != "reverse") c.fail("unknown direction \"" + dir + "\"");
  Direction w = direction(c, "weight_ih", "weight_hh", "bias", 3, H, I);
  w.reverse = dir == "reverse";
  const Activation ra = activation(c, "recurrent_activation", "sigmoid");
  const Activation ha = activation(c, "activation", "tanh");
  // Later opsets: a bias of the input products, and `reset_after`, which
  // moves the reset gate from the previous state onto the candidate's
  // recurrent product and its bias. Neither exists in the earlier
  // definitions, so a program made for one of them cannot mean them.
  for (const char* later : {"input_bias", "reset_after"})
    if (c.opsetBefore(18) && c.has(later)) c.fail(std::string(later) + " needs opset ios18 or newer");
  // Zeros unless input_bias is given; a given input_bias must hold 3H values.
  std::vector<float> inputBias(static_cast<size_t>(3 * H), 0.0f);
  if (c.has("input_bias")) {
    inputBias = c.tensor("input_bias").floats();
    if (static_cast<int64_t>(inputBias.size()) != 3 * H) c.fail("input_bias must hold " + std::to_string(3 * H) + " values");
  }
  const bool resetAfter = c.flag("reset_after", false);
  const bool sequence = c.flag("output_sequence", false);
  // The working state, later copied to the outputs. Its width is H, since only one direction runs.
  std::vector<float> h = initial(c, "initial_h", B, H);
  std::vector<float> s;
  const float* xa = x.f32(s);
  float *yo, *ho;
  Tensor y = c.allocF32(0, {sequence ? T : 1, B, H}, &yo);
  Tensor hOut = c.allocF32(1, {B, H}, &ho);
  const auto proj = inputProjection(xa, T * B, I, w.wih, 3 * H);
  // Gate blocks of the weights and biases: reset, output (the candidate),
  // update.
  const size_t uH = static_cast<size_t>(H);
  // Each gate block of weight_hh is H rows of H floats, so the blocks start at 0, H·H and 2·H·H.
  const float* whhR = w.whh;
  const float* whhO = w.whh + H * H;
  const float* whhZ = w.whh + 2 * H * H;
  const float* ib = inputBias.data();
  const float* bb = w.bias.data();
  // `rec` holds the recurrent products of the three blocks; `scaled` holds r ⊙ h in the default
  // form.
  std::vector<float> rec(static_cast<size_t>(3 * H)), scaled(uH);
  float* recR = rec.data();
  float* recO = rec.data() + H;
  float* recZ = rec.data() + 2 * H;
  for (int64_t step = 0; step < T; ++step) {
    const int64_t t = w.reverse ? T - 1 - step : step;
    for (int64_t b = 0; b < B; ++b) {
      const float* p = proj.data() + (t * B + b) * 3 * H;
      float* hb = h.data() + b * H;
      if (resetAfter) {
        // o = act(W_o·x + ib_o + r ⊙ (R_o·h + b_o))
        dsp::sgemv(3 * uH, uH, 1.0f, w.whh, uH, hb, 0.0f, rec.data());
        for (int64_t k = 0; k < H; ++k) {
          const float r = ra(p[k] + ib[k] + bb[k] + recR[k]);
          recO[k] = ha(p[H + k] + ib[H + k] + r * (recO[k] + bb[H + k]));
        }
      } else {
        // o = act(W_o·x + ib_o + R_o·(r ⊙ h) + b_o): the reset gate scales
        // the previous state before the recurrent product.
        dsp::sgemv(uH, uH, 1.0f, whhR, uH, hb, 0.0f, recR);
        dsp::sgemv(uH, uH, 1.0f, whhZ, uH, hb, 0.0f, recZ);
        for (int64_t k = 0; k < H; ++k) scaled[k] = ra(p[k] + ib[k] + bb[k] + recR[k]) * hb[k];
        dsp::sgemv(uH, uH, 1.0f, whhO, uH, scaled.data(), 0.0f, recO);
        for (int64_t k = 0; k < H; ++k) recO[k] = ha(p[H + k] + ib[H + k] + bb[H + k] + recO[k]);
      }
      for (int64_t k = 0; k < H; ++k) {
        // z = 1 keeps the old state, and z = 0 takes the candidate. For example, z = 0.25 with
        // candidate 0.8 and old 0.4 gives 0.75 · 0.8 + 0.25 · 0.4 = 0.7.
        const float z = ra(p[2 * H + k] + ib[2 * H + k] + bb[2 * H + k] + recZ[k]);
        hb[k] = (1 - z) * recO[k] + z * hb[k];
      }
      // A reverse layer gives its steps in the order it took them.
      if (sequence) std::memcpy(yo + (step * B + b) * H, hb, uH * 4);
    }
  }
  // After the last step, h is the final state; without output_sequence it also fills y's single
  // time row.
  std::memcpy(ho, h.data(), static_cast<size_t>(B * H) * 4);
  if (!sequence) std::memcpy(yo, h.data(), static_cast<size_t>(B * H) * 4);
  c.set(0, std::move(y));
  c.set(1, std::move(hOut));
}

// h_t = activation(W_ih·x_t + W_hh·h_{t-1} + bias).
void rnn(OpContext& c) {
  const Tensor& x = c.tensor("x");
  if (x.rank() != 3) c.fail("x must be [T, B, I]");
  const int64_t T = x.shape[0], B = x.shape[1], I = x.shape[2];
  const Tensor& whh0 = c.tensor("weight_hh");
  // weight_hh must be square, so the rows give H directly.
  if (whh0.rank() != 2 || whh0.shape[0] != whh0.shape[1]) c.fail("weight_hh must be [H, H]");
  const int64_t H = whh0.shape[1];
  const std::string dir = c.string("direction", "forward");
  if (dir != "forward" && dir != "reverse") c.fail("unknown direction \"" + dir + "\"");
  Direction w = direction(c, "weight_ih", "weight_hh", "bias", 1, H, I);
  w.reverse = dir == "reverse";
  const Activation act = activation(c, "activation", "tanh");
  const bool sequence = c.flag("output_sequence", false);
  std::vector<float> h = initial(c, "initial_h", B, H);
  std::vector<float> s;
  const float* xa = x.f32(s);
  float *yo, *ho;
  Tensor y = c.allocF32(0, {sequence ? T : 1, B, H}, &yo);
  Tensor hOut = c.allocF32(1, {B, H}, &ho);
  // One gate, so each projection row is H wide and starts at (t·B + b) · H.
  const auto proj = inputProjection(xa, T * B, I, w.wih, H);
  std::vector<float> rec(static_cast<size_t>(H));
  for (int64_t step = 0; step < T; ++step) {
    const int64_t t = w.reverse ? T - 1 - step : step;
    for (int64_t b = 0; b < B; ++b) {
      const float* p = proj.data() + (t * B + b) * H;
      dsp::sgemv(static_cast<size_t>(H), static_cast<size_t>(H), 1.0f, w.whh, static_cast<size_t>(H), h.data() + b * H,
                 0.0f, rec.data());
      for (int64_t k = 0; k < H; ++k) h[b * H + k] = act(p[k] + w.bias[k] + rec[k]);
      if (sequence) std::memcpy(yo + (step * B + b) * H, h.data() + b * H, static_cast<size_t>(H) * 4);
    }
  }
  std::memcpy(ho, h.data(), static_cast<size_t>(B * H) * 4);
  if (!sequence) std::memcpy(yo, h.data(), static_cast<size_t>(B * H) * 4);
  c.set(0, std::move(y));
  c.set(1, std::move(hOut));
}

// Finds the state tensor named by the string attribute "input". The const_cast lets write_state
// change that entry in the map that state->tensors() refers to, and the returned reference points
// into that map.
MultiArray& stateArray(OpContext& c) {
  const std::string name = c.string("input", "");
  if (!c.state) c.fail("no state was given for \"" + name + "\"");
  auto& tensors = const_cast<std::map<std::string, MultiArray>&>(c.state->tensors());
  auto it = tensors.find(name);
  if (it == tensors.end()) c.fail("the state has no tensor \"" + name + "\"");
  return it->second;
}

// Int32 state is widened to int64 and built through `fromInts`; any other state is read as floats.
// Either way the tensor gets the op's declared output type and the state's shape.
void readState(OpContext& c) {
  const MultiArray& a = stateArray(c);
  if (a.dataType() == ArrayDataType::int32) {
    const auto v = a.toInt32s();
    const std::vector<int64_t> w(v.begin(), v.end());
    c.set(0, Tensor::fromInts(c.outDType(0), a.shape(), w.data()));
  } else {
    const auto v = a.toFloats();
    c.set(0, Tensor::fromFloats(c.outDType(0), a.shape(), v.data()));
  }
}

// The data's shape must equal the state's exactly. Int32 state takes the values saturated to the
// int32 range, so 3,000,000,000 is stored as INT32_MAX; any other state takes the values as
// floats.
void writeState(OpContext& c) {
  MultiArray& a = stateArray(c);
  const Tensor& data = c.tensor("data");
  if (data.shape != a.shape())
    c.fail("cannot write " + describeShape(data.shape) + " into the state of shape " + describeShape(a.shape()));
  if (a.dataType() == ArrayDataType::int32) {
    const auto v = data.ints();
    std::vector<int32_t> w(v.size());
    for (size_t i = 0; i < v.size(); ++i) w[i] = static_cast<int32_t>(std::clamp<int64_t>(v[i], INT32_MIN, INT32_MAX));
    a.assignInt32(w);
  } else {
    a.assign(data.floats());
  }
  // write_state may declare no result; when it does, it is the data.
  for (size_t i = 0; i < c.outputs.size(); ++i) c.set(i, data);
}

}  // namespace

// Each name listed beside a handler is an argument that handler reads without first checking
// c.has.
void addRecurrentOps(OpTable& t) {
  t["lstm"] = {lstm, {"x", "weight_ih", "weight_hh"}};
  t["gru"] = {gru, {"x", "weight_ih", "weight_hh"}};
  t["rnn"] = {rnn, {"x", "weight_ih", "weight_hh"}};
  t["read_state"] = {readState, {"input"}};
  t["write_state"] = {writeState, {"data", "input"}};
}

}  // namespace platform::ml::mil
