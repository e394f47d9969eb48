#pragma once

// The text of an ML program ("model.mil") as plain data: functions, their
// typed inputs, statements and returned names. Internal to the runtime; the
// loader (MilProgram) resolves names, literals and weights.

#include "Platform/ML/MilTensor.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace platform::ml::mil {

/// A syntax error at a line of the program text.
struct SyntaxError : std::runtime_error {
  SyntaxError(int line, const std::string& what) : std::runtime_error(what), line(line) {}
  int line;
};

struct TypeSpec {
  enum class Kind { tensor, string, list, dict, tuple, state };
  Kind kind = Kind::tensor;
  DType dtype = DType::fp32;            ///< tensor
  std::vector<int64_t> dims;            ///< tensor: -1 for `?` or a symbolic extent
  std::vector<TypeSpec> params;         ///< list/state: element; dict: key, value; tuple: items
  std::string describe() const;
};

struct BlobRef {
  std::string path;
  uint64_t offset = 0;
};

/// A typed literal `TYPE(payload)`, or a bare string.
struct Literal {
  TypeSpec type;
  /// Flattened scalar tokens: numbers as written, `true`/`false`, and
  /// strings (decoded) when `strings` is set.
  std::vector<std::string> elements;
  bool strings = false;
  bool bracketed = false;  ///< the payload was a `[...]` list
  std::optional<BlobRef> blob;
  bool opaque = false;  ///< a dict or tuple payload that is only skipped
};

struct Expr {
  enum class Kind { name, literal, list };
  Kind kind = Kind::name;
  int line = 0;
  std::string name;
  std::shared_ptr<const Literal> literal;
  std::vector<Expr> items;
};

struct NamedType {
  TypeSpec type;
  std::string name;
};

struct Statement;

/// A nested block of an operation (`cond`'s branches, `while_loop`'s
/// condition and body): `label(TYPE name, ...) { statements } -> (names)`.
/// Blocks are told apart by position; the label is kept only for messages.
struct BlockText {
  int line = 0;
  std::string label;
  std::vector<NamedType> inputs;
  std::vector<Statement> body;
  std::vector<std::string> outputs;
};

struct Statement {
  int line = 0;
  std::vector<NamedType> outputs;
  std::string op;
  std::vector<std::pair<std::string, Expr>> arguments;
  std::vector<std::pair<std::string, Expr>> attributes;
  std::vector<BlockText> blocks;
};

struct FunctionText {
  int line = 0;
  std::string name;
  std::string opset;  ///< "ios17", or empty
  std::vector<NamedType> inputs;
  std::vector<Statement> body;
  std::vector<std::string> outputs;
};

struct ProgramText {
  std::string version;
  std::vector<FunctionText> functions;
};

/// Parses the program text. Throws `SyntaxError` naming the line.
ProgramText parseProgram(const std::string& text);

/// A number as written in a program: decimal or hexadecimal float, `inf`,
/// `nan`, with an optional sign. Absent when it is not a number.
std::optional<double> parseNumber(const std::string& text);
/// An integer as written (decimal, optional sign), exact to 64 bits.
std::optional<int64_t> parseInteger(const std::string& text);

}  // namespace platform::ml::mil
