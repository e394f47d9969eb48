// Control flow: cond runs one of its two blocks, while_loop runs its body
// while its condition block holds. The blocks are run by the interpreter
// (OpContext::runBlock) on the slots of the prediction.

#include "Platform/ML/MilOps.hpp"

#include <atomic>

namespace platform::ml::mil {

namespace {
namespace cflow {

// A hostile or broken program must not spin forever: a loop that has run
// this many iterations fails the prediction instead.
std::atomic<int64_t> loopIterationLimit{1'000'000};

// Sets the operation's results from a block's outputs, each of the kind the
// statement declares.
void setResults(OpContext& c, std::vector<Value>& values) {
  if (values.size() != c.outputs.size())
    c.fail("the block gives " + std::to_string(values.size()) + " values for " + std::to_string(c.outputs.size()) + " results");
  for (size_t i = 0; i < values.size(); ++i) {
    Value& v = values[i];
    const TypeSpec& t = c.outType(i);
    if (t.kind == TypeSpec::Kind::list) {
      if (v.kind != Value::Kind::list || !v.list) c.fail("result " + std::to_string(i) + " is declared a list but is not one");
      c.setValue(i, std::move(v));
    } else {
      if (v.kind != Value::Kind::tensor || (!v.tensor.data && v.tensor.count() > 0))
        c.fail("result " + std::to_string(i) + " is declared " + t.describe() + " but is not a tensor");
      c.set(i, std::move(v.tensor));
    }
  }
}

bool truth(const OpContext& c, const Value& v, const char* what) {
  if (v.kind != Value::Kind::tensor || v.tensor.count() != 1 || !v.tensor.data)
    c.fail(std::string(what) + " must be one value");
  return v.tensor.at(0) != 0;
}

void cond(OpContext& c) {
  if (c.blockCount != 2 || !c.runBlock) c.fail("cond needs its two blocks");
  const bool p = truth(c, c.value("pred"), "pred");
  auto out = c.runBlock(p ? 0 : 1, {});
  setResults(c, out);
}

void whileLoop(OpContext& c) {
  if (c.blockCount != 2 || !c.runBlock) c.fail("while_loop needs its two blocks");
  // The loop variables are the loop's own: a list the body writes is then
  // held by the loop alone and written in place, step after step. The
  // condition block gets copies, which share the lists' elements and are
  // gone when it has run.
  std::vector<Value> vars = c.takeValues("loop_vars");
  const int64_t limit = loopIterationLimit.load();
  for (int64_t i = 0;; ++i) {
    const auto go = c.runBlock(0, vars);
    if (go.size() != 1) c.fail("the condition block must give one value");
    if (!truth(c, go[0], "the loop condition")) break;
    if (i >= limit)
      c.fail("the loop did not end within " + std::to_string(limit) + " iterations, the most a while_loop may run");
    vars = c.runBlock(1, std::move(vars));
  }
  setResults(c, vars);
}

}  // namespace cflow
}  // namespace

int64_t setLoopIterationLimit(int64_t limit) { return cflow::loopIterationLimit.exchange(limit); }

void addControlFlowOps(OpTable& t) {
  t["cond"] = {cflow::cond, {"pred"}};
  t["while_loop"] = {cflow::whileLoop, {"loop_vars"}};
}

}  // namespace platform::ml::mil
