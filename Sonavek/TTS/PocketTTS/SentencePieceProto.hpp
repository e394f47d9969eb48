#pragma once

// A minimal reader of SentencePiece model files (a Protocol Buffers
// message): the piece table and nothing else.

#include "Platform/Core/Error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sonavek::SentencePieceProto {

/// One entry of the piece table. The piece type is not read: every entry is
/// an ordinary piece.
struct Piece {
  std::string piece;  ///< "" when the entry has none
  float score = 0;    ///< 0 when the entry has none
  bool operator==(const Piece&) const = default;
};

/// Why a model file could not be read.
class ParseError : public platform::Error {
 public:
  enum class Kind {
    invalidData,    ///< an unsupported wire type, or a varint longer than ten bytes
    unexpectedEnd,  ///< data ends inside a varint, or a field runs past its message
    invalidUtf8,    ///< a piece text is not valid UTF-8
  };
  explicit ParseError(Kind kind);
  Kind kind() const { return kind_; }
  bool operator==(const ParseError& other) const { return kind_ == other.kind_; }

 private:
  Kind kind_;
};

/// The piece table of a model file, in file order. Empty data gives an empty
/// table. Throws ParseError at the first fault; no partial table is returned.
std::vector<Piece> parse(std::span<const std::uint8_t> data);

}  // namespace sonavek::SentencePieceProto
