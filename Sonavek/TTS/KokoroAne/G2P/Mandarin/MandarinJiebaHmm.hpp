#pragma once

#include "Platform/Core/Error.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavek {

/// Where a character stands in a word: begin, middle or end of a word of
/// several characters, or a word by itself.
enum class JiebaHmmState : int { begin = 0, middle = 1, end = 2, single = 3 };
const std::array<JiebaHmmState, 4>& allJiebaHmmStates();
/// The state of a raw value 0-3; absent for any other.
std::optional<JiebaHmmState> jiebaHmmStateFromRawValue(int raw);

/// The four-state model's log probabilities, read from "jieba_hmm_start.bin"
/// (4 floats), "jieba_hmm_trans.bin" (4 × 4 floats, row = from state) and
/// "jieba_hmm_emit.bin" (records of a code point u32 and 4 floats), all
/// little-endian. Values are widened to double.
struct MandarinJiebaHmmTables {
  class LoadError : public platform::Error {
   public:
    /// "Jieba HMM table <what> is truncated"
    static LoadError truncated(const std::string& what);
    /// "Jieba HMM table <name> has size <actual> bytes, expected <expected>"
    static LoadError wrongSize(const std::string& name, long long expected, long long actual);

   private:
    using platform::Error::Error;
  };

  /// Emission log probability of a character the table does not hold, for
  /// every state: finite, so every text still gets a path.
  static constexpr double unknownCharLogProb = -3.14e38;

  std::vector<double> start;               ///< per state
  std::vector<std::vector<double>> trans;  ///< trans[from][to]
  std::map<std::string, std::vector<double>> emit;  ///< one-scalar character → per state

  /// Throws `std::invalid_argument` unless there are 4 start values, 4 rows
  /// of 4 transitions, 4 values per emission and one code point per key.
  MandarinJiebaHmmTables(std::vector<double> start, std::vector<std::vector<double>> trans,
                         std::map<std::string, std::vector<double>> emit);
  /// Parses the three files' contents; throws `LoadError`.
  MandarinJiebaHmmTables(const std::vector<uint8_t>& startData, const std::vector<uint8_t>& transData,
                         const std::vector<uint8_t>& emitData);
  static MandarinJiebaHmmTables load(const std::filesystem::path& directory);

  struct Encoded {
    std::vector<uint8_t> start, trans, emit;
  };
  /// The three files for these tables (emissions by ascending code point).
  Encoded encoded() const;

  bool operator==(const MandarinJiebaHmmTables&) const = default;

  /// The emission vector of a grapheme cluster (canonically equivalent keys
  /// match), or nullptr for an unknown one.
  const std::vector<double>* emission(const std::string& character) const;

 private:
  /// The composed form of each key → the key (derived from `emit`).
  std::map<std::string, std::string> composedKeys_;
};

/// Cuts a run of Han characters into words with the most likely state path.
class MandarinJiebaHmm {
 public:
  explicit MandarinJiebaHmm(MandarinJiebaHmmTables tables) : tables_(std::move(tables)) {}
  /// Predecessors of each state, in tie-break order.
  static const std::array<std::vector<JiebaHmmState>, 4>& allowedPredecessors();
  /// The words of `text`, in order; together they are the text.
  std::vector<std::string> segment(std::string_view text) const;
  const MandarinJiebaHmmTables& tables() const { return tables_; }

 private:
  MandarinJiebaHmmTables tables_;
};

}  // namespace sonavek
