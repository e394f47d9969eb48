// List values of ML programs written in loops: a write to a list that no
// one reads again changes it in place, while every value of a list that is
// still read (after the write, in a nested block, as another loop variable)
// keeps the elements it had.

#include "Platform/Core/Environment.hpp"
#include "Platform/ML/MilOps.hpp"
#include "Platform/ML/MilProgram.hpp"
#include "Platform/ML/ModelError.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace mil = platform::ml::mil;
namespace fs = std::filesystem;

namespace {

// This is the list type used throughout: fp32 elements of shape [2] and a ? length, matching
// dynamic_length = true in make_list.
const std::string kList = "list<tensor<fp32, [2]>, ?>";
// Sixty steps make the step sum 0 + ... + 59 = 1770.
constexpr int kSteps = 60;

// A program over x [2] whose body is `body`: the list loop variable is
// `l_b`, the step `k_b` (int32), an accumulator `a_b`; the body gives
// `l_w`, `k_n` and `a_n`. Around it: l0 (empty, growing), the loop of
// kSteps steps, and the outputs `g` (the final list's elements 0 ...
// kSteps - 1), `n` (its length) and `a` (the accumulator).
std::string loopProgram(const std::string& body, const std::string& loopVars = "l0, int32(0), int32(0)") {
  // The indices string is "0, 1, ..., 59", the literal list_gather reads through.
  std::string indices;
  for (int i = 0; i < kSteps; ++i) indices += (i ? ", " : "") + std::to_string(i);
  const std::string steps = std::to_string(kSteps);
  // The condition loops while k_c < kSteps. The body computes v = x * k and k_n = k + 1, and the
  // body text must define l_w and a_n. With x = {1, -2}, element k of the final list should be {k,
  // -2k}.
  return "program(1.0)\n{\n  func main<ios18>(tensor<fp32, [2]> x) {\n"
         "    " + kList + " l0 = make_list(init_length = int32(0), elem_shape = (int32(2)), dynamic_length = bool(true))"
         "[name = string(\"l0\")];\n"
         "    " + kList + " lf, tensor<int32, []> kf, tensor<int32, []> a = while_loop(loop_vars = (" + loopVars +
         "))[name = string(\"w\")]\n"
         "      cond(" + kList + " l_c, tensor<int32, []> k_c, tensor<int32, []> a_c) {\n"
         "        tensor<bool, []> more = less(x = k_c, y = int32(" + steps + "))[name = string(\"more\")];\n"
         "      } -> (more);\n"
         "      body(" + kList + " l_b, tensor<int32, []> k_b, tensor<int32, []> a_b) {\n"
         "        tensor<fp32, []> kr = cast(x = k_b, dtype = string(\"fp32\"))[name = string(\"kr\")];\n"
         "        tensor<fp32, [2]> v = mul(x = x, y = kr)[name = string(\"v\")];\n"
         "        tensor<int32, []> k_n = add(x = k_b, y = int32(1))[name = string(\"k_n\")];\n" +
         body +
         "      } -> (l_w, k_n, a_n);\n"
         "    tensor<fp32, [" + steps + ", 2]> g = list_gather(ls = lf, indices = tensor<int32, [" + steps + "]>([" + indices +
         "]))[name = string(\"g\")];\n"
         "    tensor<int32, []> n = list_length(ls = lf)[name = string(\"n\")];\n"
         "  } -> (g, n, a);\n}\n";
}

std::map<std::string, mil::Value> run(const std::string& text) {
  const fs::path dir = platform::paths::temporaryDirectory();
  // The program is parsed from text with the temporary directory as its location and is named
  // Lists.
  const auto program = mil::loadProgramText(text, std::nullopt, dir, "Lists", std::nullopt);
  const std::vector<float> x{1.0f, -2.0f};
  // The program runs with x = {1, -2} and returns the outputs keyed by name.
  return program->run({{"x", mil::Tensor::fromFloats(mil::DType::fp32, {2}, x.data())}}, nullptr);
}

}  // namespace

TEST(MilListTest, ListsWrittenInLoopsKeepEveryValueThatIsStillRead) {
  // Writing at index k_b equals the list's current length, so the list grows by one element each
  // step.
  const std::string write = "        " + kList + " l_w = list_write(ls = l_b, index = k_b, value = v)[name = string(\"l_w\")];\n";
  struct Case {
    std::string what;
    std::string text;
    int64_t accumulated;  ///< the sum the body adds up
  };
  // This equals 60 * 59 / 2 = 1770.
  const int64_t sumOfSteps = int64_t{kSteps} * (kSteps - 1) / 2;
  // Each case guards against a write leaking into a value still read. In case 2, l_b holds k
  // elements at step k, so a sums to 1770; a write in place would make it 1 + ... + 60 = 1830. In
  // case 4, back must be zeros; reading v there would add k - 2k each step, giving -1770. In case
  // 5, l0 must stay empty, giving 0.
  const std::vector<Case> cases = {
      {"the old list is dead after the write", loopProgram(write + "        tensor<int32, []> a_n = add(x = a_b, y = k_b)[name = string(\"a_n\")];\n"),
       sumOfSteps},
      {"the old list is read after the write",
       loopProgram(write +
                   "        tensor<int32, []> old = list_length(ls = l_b)[name = string(\"old\")];\n"
                   "        tensor<int32, []> a_n = add(x = a_b, y = old)[name = string(\"a_n\")];\n"),
       sumOfSteps},
      {"the old list is read in a nested block after the write",
       loopProgram(write +
                   "        tensor<int32, []> old = cond(pred = bool(true))[name = string(\"old\")]\n"
                   "          t() { tensor<int32, []> m = list_length(ls = l_b)[name = string(\"m\")]; } -> (m);\n"
                   "          f() { tensor<int32, []> m2 = list_length(ls = l_b)[name = string(\"m2\")]; } -> (m2);\n"
                   "        tensor<int32, []> a_n = add(x = a_b, y = old)[name = string(\"a_n\")];\n"),
       sumOfSteps},
      {"the old element is read after it is overwritten",
       // Element k is written twice: zeros first, then v; the first
       // write's list still reads zeros there.
       loopProgram("        tensor<fp32, [2]> z = mul(x = v, y = fp32(0))[name = string(\"z\")];\n"
                   "        " + kList + " l_z = list_write(ls = l_b, index = k_b, value = z)[name = string(\"l_z\")];\n"
                   "        " + kList + " l_w = list_write(ls = l_z, index = k_b, value = v)[name = string(\"l_w\")];\n"
                   "        tensor<fp32, [2]> back = list_read(ls = l_z, index = k_b)[name = string(\"back\")];\n"
                   "        tensor<fp32, []> s = reduce_sum(x = back, axes = tensor<int32, [1]>([0]))[name = string(\"s\")];\n"
                   "        tensor<int32, []> si = cast(x = s, dtype = string(\"int32\"))[name = string(\"si\")];\n"
                   "        tensor<int32, []> a_n = add(x = a_b, y = si)[name = string(\"a_n\")];\n"),
       0},
      {"the list outside the loop is read by its body",
       // l0, a loop variable, is also read directly: it stays empty.
       loopProgram(write +
                   "        tensor<int32, []> outer = list_length(ls = l0)[name = string(\"outer\")];\n"
                   "        tensor<int32, []> a_n = add(x = a_b, y = outer)[name = string(\"a_n\")];\n"),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, mil::Value> out;
    try {
      // A ModelError during loading or running becomes a test failure carrying its description,
      // rather than an exception escaping the test.
      out = run(c.text);
    } catch (const platform::ml::ModelError& e) {
      FAIL() << e.description();
    }
    const mil::Tensor& g = out.at("g").tensor;
    ASSERT_EQ(g.shape, (platform::ml::Shape{kSteps, 2}));
    for (int k = 0; k < kSteps; ++k) {
      // Element k should be x * k, that is k and -2k.
      EXPECT_EQ(g.at(2 * k), 1.0 * k) << "element " << k;
      EXPECT_EQ(g.at(2 * k + 1), -2.0 * k) << "element " << k;
    }
    // Exactly one append per step gives a length of 60.
    EXPECT_EQ(out.at("n").tensor.intAt(0), kSteps);
    EXPECT_EQ(out.at("a").tensor.intAt(0), c.accumulated);
  }
}

// Two loop variables share one list's elements; each step writes one of
// them and keeps the other as it was: the last step's list has one element
// more than the one before it, and the nested loops' writes all land.
TEST(MilListTest, ListsThatShareElementsAreWrittenApart) {
  const std::string steps = std::to_string(kSteps);
  // cur is written every step, and prev takes the step's unwritten cur, so prev lags cur by one
  // element. Both start from l0, which must stay empty. The nested loops write x * (5j + i) at
  // index 5j + i for j < 4 and i < 5, covering indices 0..19.
  const std::string text =
      "program(1.0)\n{\n  func main<ios18>(tensor<fp32, [2]> x) {\n"
      "    " + kList + " l0 = make_list(init_length = int32(0), elem_shape = (int32(2)), dynamic_length = bool(true))"
      "[name = string(\"l0\")];\n"
      "    " + kList + " cur, " + kList + " prev, tensor<int32, []> kf = while_loop(loop_vars = (l0, l0, int32(0)))"
      "[name = string(\"w\")]\n"
      "      cond(" + kList + " c_c, " + kList + " p_c, tensor<int32, []> k_c) {\n"
      "        tensor<bool, []> more = less(x = k_c, y = int32(" + steps + "))[name = string(\"more\")];\n"
      "      } -> (more);\n"
      "      body(" + kList + " c_b, " + kList + " p_b, tensor<int32, []> k_b) {\n"
      "        " + kList + " c_w = list_write(ls = c_b, index = k_b, value = x)[name = string(\"c_w\")];\n"
      "        tensor<int32, []> k_n = add(x = k_b, y = int32(1))[name = string(\"k_n\")];\n"
      "      } -> (c_w, c_b, k_n);\n"
      // Nested loops: 4 outer steps of 5 inner writes at 5 j + i.
      "    " + kList + " nf, tensor<int32, []> jf = while_loop(loop_vars = (l0, int32(0)))[name = string(\"outer\")]\n"
      "      o_cond(" + kList + " n_c, tensor<int32, []> j_c) {\n"
      "        tensor<bool, []> o_more = less(x = j_c, y = int32(4))[name = string(\"o_more\")];\n"
      "      } -> (o_more);\n"
      "      o_body(" + kList + " n_b, tensor<int32, []> j_b) {\n"
      "        " + kList + " m_f, tensor<int32, []> i_f = while_loop(loop_vars = (n_b, int32(0)))[name = string(\"inner\")]\n"
      "          i_cond(" + kList + " m_c, tensor<int32, []> i_c) {\n"
      "            tensor<bool, []> i_more = less(x = i_c, y = int32(5))[name = string(\"i_more\")];\n"
      "          } -> (i_more);\n"
      "          i_body(" + kList + " m_b, tensor<int32, []> i_b) {\n"
      "            tensor<int32, []> base = mul(x = j_b, y = int32(5))[name = string(\"base\")];\n"
      "            tensor<int32, []> at = add(x = base, y = i_b)[name = string(\"at\")];\n"
      "            tensor<fp32, []> atr = cast(x = at, dtype = string(\"fp32\"))[name = string(\"atr\")];\n"
      "            tensor<fp32, [2]> v = mul(x = x, y = atr)[name = string(\"v\")];\n"
      "            " + kList + " m_w = list_write(ls = m_b, index = at, value = v)[name = string(\"m_w\")];\n"
      "            tensor<int32, []> i_n = add(x = i_b, y = int32(1))[name = string(\"i_n\")];\n"
      "          } -> (m_w, i_n);\n"
      "        tensor<int32, []> j_n = add(x = j_b, y = int32(1))[name = string(\"j_n\")];\n"
      "      } -> (m_f, j_n);\n"
      "    tensor<int32, []> nc = list_length(ls = cur)[name = string(\"nc\")];\n"
      "    tensor<int32, []> np = list_length(ls = prev)[name = string(\"np\")];\n"
      "    tensor<int32, []> n0 = list_length(ls = l0)[name = string(\"n0\")];\n"
      "    tensor<fp32, [2]> last = list_read(ls = cur, index = int32(" + std::to_string(kSteps - 1) + "))[name = string(\"last\")];\n"
      "    tensor<fp32, [20, 2]> nested = list_gather(ls = nf, indices = tensor<int32, [20]>([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, "
      "10, 11, 12, 13, 14, 15, 16, 17, 18, 19]))[name = string(\"nested\")];\n"
      "  } -> (nc, np, n0, last, nested);\n}\n";
  std::map<std::string, mil::Value> out;
  try {
    out = run(text);
  } catch (const platform::ml::ModelError& e) {
    FAIL() << e.description();
  }
  EXPECT_EQ(out.at("nc").tensor.intAt(0), kSteps);
  // After the last step, prev is cur before that step's write, so it has 59 elements.
  EXPECT_EQ(out.at("np").tensor.intAt(0), kSteps - 1);
  EXPECT_EQ(out.at("n0").tensor.intAt(0), 0);
  // cur's last element was written with x itself, so its second component is -2.
  EXPECT_EQ(out.at("last").tensor.at(1), -2.0);
  const mil::Tensor& nested = out.at("nested").tensor;
  // Only the second components are checked; at index k it should be -2k.
  for (int k = 0; k < 20; ++k) EXPECT_EQ(nested.at(2 * k + 1), -2.0 * k) << "element " << k;
}

// The kernel itself: a list its operation reads last and once is written in
// place; any other is copied first and left as it was.
TEST(MilListTest, AWriteChangesAListInPlaceOnlyWhenNothingElseReadsIt) {
  // This builds a list value by hand: three element slots with element 0 set to {1, 1}.
  const std::vector<float> one{1, 1}, two{2, 2};
  mil::Value list;
  list.kind = mil::Value::Kind::list;
  auto spec = std::make_shared<mil::ListSpec>();
  spec->elemShape = {2};
  list.list = spec;
  list.elements = std::make_shared<std::vector<mil::Tensor>>(3);
  (*list.elements)[0] = mil::Tensor::fromFloats(mil::DType::fp32, {2}, one.data());
  // storage records the original element vector so the test can tell an in-place write from a
  // copy.
  const std::vector<mil::Tensor>* storage = list.elements.get();

  // The ls argument reads slot 0. index is the constant 0, and value is the constant {2, 2}.
  std::vector<std::pair<std::string, mil::Arg>> args(3);
  args[0].first = "ls";
  args[0].second.kind = mil::Arg::Kind::slot;
  args[0].second.slot = 0;
  args[1].first = "index";
  args[1].second.constant = mil::Value::ofTensor(mil::Tensor::scalarInt(mil::DType::int32, 0));
  args[2].first = "value";
  args[2].second.constant = mil::Value::ofTensor(mil::Tensor::fromFloats(mil::DType::fp32, {2}, two.data()));
  std::vector<mil::NamedType> outputs(1);
  outputs[0].type.kind = mil::TypeSpec::Kind::list;
  // last names slot 0 as released and movable; none names no slot.
  const std::vector<int> last{0}, none;

  for (const bool lastReader : {false, true}) {
    SCOPED_TRACE(lastReader ? "last reader" : "read again later");
    // Copying the Value copies its shared pointers, so the slot shares storage with list.
    std::vector<mil::Value> slots{list};
    mil::OpContext ctx{"list_write", args, outputs, &slots};
    ctx.released = lastReader ? &last : &none;
    ctx.movable = lastReader ? &last : &none;
    // Resetting list leaves the slot as the only owner of the elements. This runs only in the
    // second pass, so the first pass still sees the intact list.
    if (lastReader) list = mil::Value();  // the slot holds the list alone
    // The kernel is run through the operation table, the same route the interpreter takes.
    mil::opTable().at("list_write").kernel(ctx);
    const mil::Value& written = ctx.results.at(0);
    ASSERT_TRUE(written.elements);
    // Either way, the result must hold the new element 0.
    EXPECT_EQ((*written.elements)[0].at(0), 2.0);
    if (lastReader) {
      EXPECT_EQ(written.elements.get(), storage) << "the elements were copied";
    } else {
      EXPECT_NE(written.elements.get(), storage);
      ASSERT_TRUE(slots[0].elements);
      // The slot still read must keep the original vector with its old value.
      EXPECT_EQ(slots[0].elements.get(), storage);
      EXPECT_EQ((*slots[0].elements)[0].at(0), 1.0) << "the list still read was changed";
    }
  }
}
