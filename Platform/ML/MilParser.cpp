/*
 * Turns program text into a ProgramText tree in two passes. A Lexer first scans the whole string
 * into tokens, each tagged with its line. A recursive-descent Parser then walks that token vector
 * from `program(VERSION) { ... }` down through functions, statements, nested blocks, types and
 * argument expressions. Both passes throw SyntaxError with a line number at the first problem. The
 * parser's methods share one cursor and one nesting counter, and number text is kept as written
 * for parseNumber and parseInteger to convert later.
 */
#include "Platform/ML/MilParser.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

namespace platform::ml::mil {

namespace {

// Deeper nesting than this is no program a converter writes; refusing it
// keeps hostile text from exhausting the stack.
constexpr int kMaxDepth = 64;

// `end` marks the end of the input, and the lexer returns it for every call after the text runs
// out.
enum class Tok { ident, number, string, punct, end };

// `line` is the line on which the token starts, taken after leading whitespace and comments are
// skipped.
struct Token {
  Tok kind = Tok::end;
  std::string text;  // identifier, number text, decoded string, or the punctuation
  int line = 1;
};

// Holds a reference to the source rather than a copy, so the string must outlive the lexer, as it
// does inside parseProgram.
class Lexer {
 public:
  explicit Lexer(const std::string& s) : s_(s) {}

  // Stops after pushing the first end token, so the vector always ends with exactly one `end`;
  // Parser::peek depends on this to clamp its lookahead.
  std::vector<Token> all() {
    std::vector<Token> out;
    for (;;) {
      Token t = next();
      const bool end = t.kind == Tok::end;
      out.push_back(std::move(t));
      if (end) return out;
    }
  }

 private:
  // Reports the line the scan has reached, which is the line of the offending character.
  [[noreturn]] void fail(const std::string& what) const { throw SyntaxError(line_, what); }

  static bool identStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
  // Because '.' continues an identifier, a dotted name such as `a.b` is one token; digits cannot
  // start one, so numbers are never read as identifiers.
  static bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

  Token next() {
    for (;;) {
      while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) {
        if (s_[i_] == '\n') ++line_;
        ++i_;
      }
      // The comment skip stops at the newline and leaves it to the whitespace loop, so the line
      // count stays correct.
      if (i_ + 1 < s_.size() && s_[i_] == '/' && s_[i_ + 1] == '/') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        continue;
      }
      break;
    }
    Token t;
    t.line = line_;
    // At the end of input the default Token, of kind end, is returned.
    if (i_ >= s_.size()) return t;
    const char c = s_[i_];
    if (identStart(c)) {
      t.kind = Tok::ident;
      const size_t b = i_;
      while (i_ < s_.size() && identChar(s_[i_])) ++i_;
      t.text = s_.substr(b, i_ - b);
      return t;
    }
    // A sign starts a number only when a digit, '.', `inf` or `nan` follows: `-inf` and `+.5` are
    // numbers, while `-x` is not and `->` is handled further down. A bare `inf` starts an
    // identifier instead.
    const bool signedNumber = (c == '-' || c == '+') && i_ + 1 < s_.size() &&
                              (std::isdigit(static_cast<unsigned char>(s_[i_ + 1])) || s_[i_ + 1] == '.' ||
                               s_.compare(i_ + 1, 3, "inf") == 0 || s_.compare(i_ + 1, 3, "nan") == 0);
    if (std::isdigit(static_cast<unsigned char>(c)) || signedNumber || (c == '.' && i_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_ + 1])))) {
      t.kind = Tok::number;
      const size_t b = i_;
      if (c == '-' || c == '+') ++i_;
      // Hex is detected after any sign, so it decides below which exponent letter may carry a
      // sign.
      const bool hex = i_ + 1 < s_.size() && s_[i_] == '0' && (s_[i_ + 1] == 'x' || s_[i_ + 1] == 'X');
      while (i_ < s_.size()) {
        const char d = s_[i_];
        // Any letter, digit or '.' extends the token, so malformed text such as `1x2` becomes one
        // token and is rejected only when parseNumber or parseInteger reads it.
        if (std::isalnum(static_cast<unsigned char>(d)) || d == '.') {
          ++i_;
        } else if ((d == '+' || d == '-') && i_ > b) {
          const char p = s_[i_ - 1];
          if (hex ? (p == 'p' || p == 'P') : (p == 'e' || p == 'E')) ++i_;
          else break;
        } else {
          break;
        }
      }
      t.text = s_.substr(b, i_ - b);
      return t;
    }
    // The token text is the decoded string without its quotes; a raw newline or the end of input
    // before the closing quote is an error.
    if (c == '"') {
      t.kind = Tok::string;
      ++i_;
      for (;;) {
        if (i_ >= s_.size()) fail("unterminated string");
        const char d = s_[i_++];
        if (d == '"') break;
        if (d == '\n') fail("unterminated string");
        // Only n, t, r and 0 are translated; any other escaped character is taken as is, so `\"`
        // gives a quote and `\\` a backslash.
        if (d == '\\') {
          if (i_ >= s_.size()) fail("unterminated string");
          const char e = s_[i_++];
          switch (e) {
            case 'n': t.text += '\n'; break;
            case 't': t.text += '\t'; break;
            case 'r': t.text += '\r'; break;
            case '0': t.text += '\0'; break;
            default: t.text += e; break;
          }
        } else {
          t.text += d;
        }
      }
      return t;
    }
    // Checked after numbers, which is safe because a '-' followed by '>' never qualifies as a
    // signed number.
    if (c == '-' && i_ + 1 < s_.size() && s_[i_ + 1] == '>') {
      t.kind = Tok::punct;
      t.text = "->";
      i_ += 2;
      return t;
    }
    // strchr also matches the terminating NUL, so the extra test keeps a NUL byte in the input
    // from passing as punctuation.
    if (std::strchr("()[]{}<>,=;?:", c) && c != '\0') {
      t.kind = Tok::punct;
      t.text = std::string(1, c);
      ++i_;
      return t;
    }
    // Printable characters are quoted as themselves and others by their byte value, so the message
    // stays readable.
    fail(std::string("unexpected character '") + (std::isprint(static_cast<unsigned char>(c)) ? std::string(1, c) : "\\x" + std::to_string(static_cast<unsigned char>(c))) + "'");
  }

  const std::string& s_;
  size_t i_ = 0;
  int line_ = 1;
};

// Words that may open a typed literal such as `fp32(1)` or `tensor<...>(...)` inside an
// expression.
bool isTypeWord(const std::string& w) {
  return w == "tensor" || w == "list" || w == "dict" || w == "tuple" || w == "state" || w == "string" ||
         dtypeNamed(w).has_value();
}

class Parser {
 public:
  explicit Parser(std::vector<Token> toks) : t_(std::move(toks)) {}

  // Program attributes are parsed only to be skipped. At least one function is required, and
  // nothing may follow the closing brace.
  ProgramText program() {
    ProgramText p;
    expectIdent("program");
    expect("(");
    // The version must be a number token and is kept as its text.
    if (peek().kind != Tok::number) fail("expected the program version");
    p.version = take().text;
    expect(")");
    if (is("[")) attributes();
    expect("{");
    while (!is("}")) {
      if (peek().kind == Tok::end) fail("the program is not closed by '}'");
      p.functions.push_back(function());
    }
    expect("}");
    if (peek().kind != Tok::end) fail("text after the end of the program");
    if (p.functions.empty()) fail("the program has no function");
    return p;
  }

 private:
  // Lookahead past the end clamps to the final end token instead of reading out of range; this
  // relies on all() never returning an empty vector.
  const Token& peek(size_t k = 0) const { return t_[std::min(pos_ + k, t_.size() - 1)]; }
  // The cursor never moves past the end token, so repeated takes at the end keep returning it.
  Token take() {
    Token t = peek();
    if (pos_ < t_.size() - 1) ++pos_;
    return t;
  }
  bool is(const char* punct, size_t k = 0) const { return peek(k).kind == Tok::punct && peek(k).text == punct; }
  // Reports the current token's line and up to 40 characters of its text, so a long string does
  // not flood the message.
  [[noreturn]] void fail(const std::string& what) const {
    const Token& t = peek();
    std::string near = t.kind == Tok::end ? "the end of the text" : "\"" + t.text.substr(0, 40) + "\"";
    throw SyntaxError(t.line, what + " (near " + near + ")");
  }
  void expect(const char* punct) {
    if (!is(punct)) fail(std::string("expected '") + punct + "'");
    take();
  }
  void expectIdent(const char* word) {
    if (peek().kind != Tok::ident || peek().text != word) fail(std::string("expected \"") + word + "\"");
    take();
  }
  std::string ident(const char* what) {
    if (peek().kind != Tok::ident) fail(std::string("expected ") + what);
    return take().text;
  }

  // Each guarded call adds one level for as long as it runs, and going over kMaxDepth throws. A
  // throw abandons the whole parse, so the count need not be restored then.
  struct Depth {
    explicit Depth(Parser& p) : p(p) {
      if (++p.depth_ > kMaxDepth) p.fail("nesting too deep");
    }
    ~Depth() { --p.depth_; }
    Parser& p;
  };

  // Reads `func NAME<opset>(TYPE name, ...) [attrs] { statements } -> (outputs);`. The opset and
  // the input list are optional, and function attributes are skipped.
  FunctionText function() {
    FunctionText f;
    f.line = peek().line;
    expectIdent("func");
    f.name = ident("a function name");
    if (is("<")) {
      take();
      f.opset = ident("an opset name");
      expect(">");
    }
    expect("(");
    if (!is(")")) {
      for (;;) {
        NamedType n;
        n.type = type();
        n.name = ident("an input name");
        f.inputs.push_back(std::move(n));
        if (is(",")) {
          take();
          continue;
        }
        break;
      }
    }
    expect(")");
    if (is("[")) attributes();
    expect("{");
    while (!is("}")) {
      if (peek().kind == Tok::end) fail("the function \"" + f.name + "\" is not closed by '}'");
      f.body.push_back(statement());
    }
    expect("}");
    expect("->");
    expect("(");
    if (!is(")")) {
      for (;;) {
        f.outputs.push_back(ident("an output name"));
        if (is(",")) {
          take();
          continue;
        }
        break;
      }
    }
    expect(")");
    expect(";");
    return f;
  }

  // Reads `TYPE name, ... = op(arg = value, ...) [attrs]`, with the outputs optionally wrapped in
  // parentheses, and ends either with ';' or with one or more nested blocks.
  Statement statement() {
    Statement s;
    s.line = peek().line;
    const bool paren = is("(");
    if (paren) take();
    // An operation without results (write_state) starts with its name.
    const bool noOutputs = !paren && peek().kind == Tok::ident && is("(", 1);
    for (; !noOutputs;) {
      NamedType n;
      n.type = type();
      n.name = ident("a value name");
      s.outputs.push_back(std::move(n));
      if (is(",")) {
        take();
        continue;
      }
      break;
    }
    // Closes the parenthesized output form `(tensor<...> a, tensor<...> b) = op(...)`.
    if (paren) expect(")");
    if (!noOutputs) expect("=");
    s.op = ident("an operation name");
    expect("(");
    if (!is(")")) s.arguments = namedList(")");
    expect(")");
    if (is("[")) s.attributes = attributes();
    // Each statement that carries blocks adds a nesting level, so blocks inside blocks count
    // toward kMaxDepth.
    if (!is(";")) {
      // Nested blocks follow the operation, each written
      // `label(TYPE name, ...) { statements } -> (names)`, with or without
      // a ';' after each.
      Depth d(*this);
      while (blockAhead()) {
        s.blocks.push_back(block());
        if (is(";")) take();
      }
      // If nothing that follows is a block, demanding ';' produces the usual "expected ';'" error.
      if (s.blocks.empty()) expect(";");
      return s;
    }
    expect(";");
    return s;
  }

  // Whether a nested block starts here rather than the next statement: a
  // label's parentheses hold typed names (or nothing) and a '{' follows,
  // while an operation without results has `name = value` in them.
  bool blockAhead() const {
    // Worked cases: `{` opens an unlabeled block; `then {` a labeled block with no inputs; `cond()
    // {` a block with an empty input list. In `body(tensor<...> x)` the third token is followed by
    // '<', so it is a block; in `write_state(data = x)` it is followed by '=', so it is not.
    if (is("{")) return true;
    if (peek().kind != Tok::ident) return false;
    if (is("{", 1)) return true;
    if (!is("(", 1)) return false;
    if (is(")", 2)) return is("{", 3);
    return !(peek(2).kind == Tok::ident && is("=", 3));
  }

  // Reads an optional label, an optional typed input list, the body and an optional `-> (names)`.
  BlockText block() {
    BlockText b;
    b.line = peek().line;
    if (peek().kind == Tok::ident) b.label = take().text;
    if (is("(")) {
      take();
      if (!is(")")) {
        for (;;) {
          NamedType n;
          n.type = type();
          n.name = ident("a block input name");
          b.inputs.push_back(std::move(n));
          if (is(",")) {
            take();
            continue;
          }
          break;
        }
      }
      expect(")");
    }
    expect("{");
    while (!is("}")) {
      if (peek().kind == Tok::end) fail("the block \"" + b.label + "\" is not closed by '}'");
      b.body.push_back(statement());
    }
    expect("}");
    if (is("->")) {
      take();
      expect("(");
      if (!is(")")) {
        for (;;) {
          b.outputs.push_back(ident("a block output name"));
          if (is(",")) {
            take();
            continue;
          }
          break;
        }
      }
      expect(")");
    }
    return b;
  }

  // An empty `[]` yields an empty vector.
  std::vector<std::pair<std::string, Expr>> attributes() {
    expect("[");
    std::vector<std::pair<std::string, Expr>> out;
    if (!is("]")) out = namedList("]");
    expect("]");
    return out;
  }

  // Reads one or more `key = value` pairs and checks that `close` follows without consuming it,
  // leaving that to the caller.
  std::vector<std::pair<std::string, Expr>> namedList(const char* close) {
    std::vector<std::pair<std::string, Expr>> out;
    for (;;) {
      std::string key = ident("an argument name");
      expect("=");
      out.emplace_back(std::move(key), expr());
      if (is(",")) {
        take();
        continue;
      }
      if (!is(close)) fail(std::string("expected ',' or '") + close + "'");
      return out;
    }
  }

  // Guarded because list, dict, tuple and state types nest further types.
  TypeSpec type() {
    Depth d(*this);
    TypeSpec t;
    const std::string w = ident("a type");
    if (w == "tensor") {
      expect("<");
      const std::string dt = ident("an element type");
      // `tensor<string, [...]>` becomes the string kind; the check below allows it only with no
      // extents.
      if (dt == "string") {
        t.kind = TypeSpec::Kind::string;
      } else {
        auto parsed = dtypeNamed(dt);
        if (!parsed) fail("unknown element type \"" + dt + "\"");
        t.dtype = *parsed;
      }
      expect(",");
      expect("[");
      if (!is("]")) {
        for (;;) {
          // Unknown extents, whether `?` or a symbolic name, are stored as -1: `[1, ?, n]` gives
          // {1, -1, -1}.
          if (is("?")) {
            take();
            t.dims.push_back(-1);
          } else if (peek().kind == Tok::ident) {
            take();  // a symbolic extent
            t.dims.push_back(-1);
          } else {
            // Only a non-negative decimal integer is accepted, so `1.5`, `0x4` and `-2` all fail.
            auto v = peek().kind == Tok::number ? parseInteger(peek().text) : std::nullopt;
            if (!v || *v < 0) fail("expected an extent");
            take();
            t.dims.push_back(*v);
          }
          if (is(",")) {
            take();
            continue;
          }
          break;
        }
      }
      expect("]");
      expect(">");
      if (t.kind == TypeSpec::Kind::string && !t.dims.empty()) fail("string tensors are not supported");
      return t;
    }
    if (w == "string") {
      t.kind = TypeSpec::Kind::string;
      return t;
    }
    // A bare element type such as `fp32` is a scalar: kind unchanged and no extents.
    if (auto dt = dtypeNamed(w)) {
      t.dtype = *dt;
      return t;
    }
    if (w == "list" || w == "state" || w == "dict" || w == "tuple") {
      t.kind = w == "list" ? TypeSpec::Kind::list
               : w == "state" ? TypeSpec::Kind::state
               : w == "dict" ? TypeSpec::Kind::dict
                             : TypeSpec::Kind::tuple;
      expect("<");
      for (;;) {
        // Only a list's first parameter is a type; each later item is a single token skipped
        // unchecked, so `list<tensor<fp32, [1]>, ?>` has one parameter.
        if (t.kind == TypeSpec::Kind::list && !t.params.empty()) {
          take();  // the list length: a number, `?` or a symbol
        } else {
          t.params.push_back(type());
        }
        if (is(",")) {
          take();
          continue;
        }
        break;
      }
      expect(">");
      // A string-element tensor has the string kind, so it fails this check as well.
      if (t.kind == TypeSpec::Kind::state && (t.params.size() != 1 || t.params[0].kind != TypeSpec::Kind::tensor))
        fail("a state must hold one tensor");
      if (t.kind == TypeSpec::Kind::dict && t.params.size() != 2) fail("a dict type needs a key and a value type");
      return t;
    }
    // Steps back onto the unknown word so the error shows that word and its line rather than the
    // token after it.
    --pos_;
    fail("unknown type \"" + w + "\"");
  }

  // Accepts a parenthesized list of values, a string, a typed literal `TYPE(payload)`, a bare
  // number or boolean, or a value name.
  Expr expr() {
    Depth d(*this);
    Expr e;
    e.line = peek().line;
    const Token& t = peek();
    if (t.kind == Tok::punct && t.text == "(") {
      take();
      e.kind = Expr::Kind::list;
      if (!is(")")) {
        for (;;) {
          e.items.push_back(expr());
          if (is(",")) {
            take();
            continue;
          }
          break;
        }
      }
      expect(")");
      return e;
    }
    if (t.kind == Tok::string) {
      auto lit = std::make_shared<Literal>();
      lit->type.kind = TypeSpec::Kind::string;
      lit->strings = true;
      lit->elements.push_back(take().text);
      e.kind = Expr::Kind::literal;
      e.literal = std::move(lit);
      return e;
    }
    // A type word counts as a literal only before '(' or '<', e.g. `fp32(1.5)`; otherwise it falls
    // through and is read as a name.
    if (t.kind == Tok::ident && isTypeWord(t.text) && (is("(", 1) || is("<", 1))) {
      auto lit = std::make_shared<Literal>();
      lit->type = type();
      expect("(");
      payload(*lit);
      expect(")");
      e.kind = Expr::Kind::literal;
      e.literal = std::move(lit);
      return e;
    }
    if (t.kind == Tok::number || (t.kind == Tok::ident && (t.text == "true" || t.text == "false"))) {
      // A bare scalar: an integer, a float or a boolean.
      auto lit = std::make_shared<Literal>();
      const bool boolean = t.kind == Tok::ident;
      // Text that parseInteger accepts is int32 and any other number is fp32: `3` is int32, while
      // `3.0`, `1e3`, `0x10` and `-inf` are fp32, as is an integer too large for int64.
      lit->type.dtype = boolean ? DType::boolean : parseInteger(t.text) ? DType::int32 : DType::fp32;
      lit->elements.push_back(take().text);
      e.kind = Expr::Kind::literal;
      e.literal = std::move(lit);
      return e;
    }
    if (t.kind == Tok::ident) {
      e.kind = Expr::Kind::name;
      e.name = take().text;
      return e;
    }
    fail("expected a value");
  }

  // Reads what lies between the literal's parentheses and stops before the closing ')', which the
  // caller expects.
  void payload(Literal& lit) {
    // Reads `BLOBFILE(path = "...", offset = N)`: keys other than path and offset are ignored, and
    // a repeated key keeps its last value.
    if (peek().kind == Tok::ident && peek().text == "BLOBFILE") {
      take();
      expect("(");
      auto args = namedList(")");
      expect(")");
      BlobRef ref;
      bool havePath = false, haveOffset = false;
      for (const auto& [k, v] : args) {
        if (v.kind != Expr::Kind::literal || v.literal->elements.size() != 1) fail("malformed BLOBFILE");
        if (k == "path" && v.literal->strings) {
          ref.path = v.literal->elements[0];
          havePath = true;
        } else if (k == "offset" && !v.literal->strings) {
          const std::string& s = v.literal->elements[0];
          uint64_t off = 0;
          // The whole text must be unsigned decimal digits, so a sign or a hex prefix makes the
          // offset malformed.
          const auto r = std::from_chars(s.data(), s.data() + s.size(), off);
          if (r.ec != std::errc() || r.ptr != s.data() + s.size()) fail("malformed BLOBFILE offset");
          ref.offset = off;
          haveOffset = true;
        }
      }
      if (!havePath || !haveOffset) fail("BLOBFILE needs a path and an offset");
      lit.blob = ref;
      return;
    }
    // A list of strings or scalars (classify's classes) is read as values.
    const bool scalarList = lit.type.kind == TypeSpec::Kind::list && lit.type.params.size() == 1 &&
                            (lit.type.params[0].kind == TypeSpec::Kind::string ||
                             (lit.type.params[0].kind == TypeSpec::Kind::tensor && lit.type.params[0].dims.empty())) &&
                            is("[");
    // Skips tokens while counting brackets until a ')' appears at depth 0: `{"a": (1, 2)}` is
    // passed over, and the final ')' is left for the caller.
    if (!scalarList && (lit.type.kind == TypeSpec::Kind::dict || lit.type.kind == TypeSpec::Kind::tuple ||
                        lit.type.kind == TypeSpec::Kind::list || is("{") || is("("))) {
      // Dictionaries and tuples (build information, shape hints) are
      // skipped: the interpreter never reads them.
      lit.opaque = true;
      int depth = 0;
      while (depth > 0 || !is(")")) {
        const Token& t = peek();
        if (t.kind == Tok::end) fail("unbalanced literal");
        if (t.kind == Tok::punct && (t.text == "(" || t.text == "[" || t.text == "{")) ++depth;
        if (t.kind == Tok::punct && (t.text == ")" || t.text == "]" || t.text == "}")) {
          // A ']' or '}' at depth 0 has no opener, so the literal is rejected.
          if (--depth < 0) fail("unbalanced literal");
        }
        take();
      }
      return;
    }
    lit.strings = lit.type.kind == TypeSpec::Kind::string ||
                  (scalarList && lit.type.params[0].kind == TypeSpec::Kind::string);
    // Nested brackets are flattened in reading order and commas skipped: `[[1, 2], [3, 4]]` gives
    // the elements 1, 2, 3, 4. The first token is always '[', so depth is at least 1 after it.
    if (is("[")) {
      lit.bracketed = true;
      int depth = 0;
      do {
        if (is("[")) {
          take();
          ++depth;
          continue;
        }
        if (is("]")) {
          take();
          --depth;
          continue;
        }
        if (is(",")) {
          take();
          continue;
        }
        element(lit);
      } while (depth > 0);
      return;
    }
    // An empty payload such as `fp32()` leaves the literal with no elements.
    if (is(")")) return;
    element(lit);
  }

  // Elements are stored as written. Unsigned `inf` and `nan` arrive as identifiers and are allowed
  // explicitly, while signed ones are already number tokens.
  void element(Literal& lit) {
    const Token& t = peek();
    if (lit.strings) {
      if (t.kind != Tok::string) fail("expected a string");
    } else if (t.kind != Tok::number && !(t.kind == Tok::ident && (t.text == "true" || t.text == "false" ||
                                                                    t.text == "inf" || t.text == "nan"))) {
      fail("expected a number");
    }
    lit.elements.push_back(take().text);
  }

  std::vector<Token> t_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

// Unknown extents are shown as '?', and list, dict and tuple parameters are abbreviated.
std::string TypeSpec::describe() const {
  switch (kind) {
    case Kind::string: return "string";
    case Kind::tensor: {
      std::string s = std::string("tensor<") + dtypeName(dtype) + ", [";
      for (size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + (dims[i] < 0 ? std::string("?") : std::to_string(dims[i]));
      return s + "]>";
    }
    case Kind::state: return "state<" + (params.empty() ? std::string() : params[0].describe()) + ">";
    case Kind::list: return "list<...>";
    case Kind::dict: return "dict<...>";
    case Kind::tuple: return "tuple<...>";
  }
  return "?";
}

// The sign is stripped here so that `inf`, `nan` and hex can be matched; for example `-0x1p3`
// gives -8.
std::optional<double> parseNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  const std::string rest = text.substr(i);
  double v = 0;
  if (rest == "inf") {
    v = INFINITY;
  } else if (rest == "nan") {
    v = NAN;
  } else if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    const char* b = rest.data() + 2;
    const char* e = rest.data() + rest.size();
    // A second sign is rejected, so `--1` and `0x-1` return nothing.
    if (b == e || *b == '-' || *b == '+') return std::nullopt;
    const auto r = std::from_chars(b, e, v, std::chars_format::hex);
    if (r.ec != std::errc() || r.ptr != e) return std::nullopt;
  } else {
    const char* b = rest.data();
    const char* e = rest.data() + rest.size();
    if (b == e || *b == '-' || *b == '+') return std::nullopt;
    const auto r = std::from_chars(b, e, v);
    // Only decimal overflow becomes infinity with the sign applied, so `1e999` gives inf; hex
    // overflow returns nothing.
    if (r.ec == std::errc::result_out_of_range) {
      v = INFINITY;  // written larger than any float: infinite as float32 anyway
    } else if (r.ec != std::errc() || r.ptr != e) {
      return std::nullopt;
    }
  }
  return negative ? -v : v;
}

// The whole text must be a decimal integer in int64 range; an empty string, `1.5` or `0x10`
// returns nothing, and a leading '+' is allowed.
std::optional<int64_t> parseInteger(const std::string& text) {
  const char* b = text.data();
  const char* e = text.data() + text.size();
  if (b != e && *b == '+') ++b;
  int64_t v = 0;
  const auto r = std::from_chars(b, e, v);
  if (b == e || r.ec != std::errc() || r.ptr != e) return std::nullopt;
  return v;
}

// The whole text is lexed before parsing starts, so a lexical error anywhere is reported ahead of
// any grammar error.
ProgramText parseProgram(const std::string& text) {
  Lexer lex(text);
  Parser p(lex.all());
  return p.program();
}

}  // namespace platform::ml::mil
