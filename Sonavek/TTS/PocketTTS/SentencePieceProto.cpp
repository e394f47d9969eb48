/*
 * Reads SentencePiece model bytes in protocol-buffer wire format: parse walks the top-level fields
 * and hands each length-delimited field 1 to parsePiece, which takes the piece text from its field
 * 1 and the score from its field 2 as a little-endian float32. Every other field is skipped by its
 * wire type, every read is bounded by the end of the enclosing message, and malformed input throws
 * ParseError.
 */
#include "Sonavek/TTS/PocketTTS/SentencePieceProto.hpp"

#include "Platform/Text/Text.hpp"

#include <bit>
#include <cstring>

namespace sonavek::SentencePieceProto {

namespace {

// Maps each kind to its case name; the trailing return covers a value outside the enumeration.
std::string_view caseNameOf(ParseError::Kind kind) {
  switch (kind) {
    case ParseError::Kind::invalidData: return "invalidData";
    case ParseError::Kind::unexpectedEnd: return "unexpectedEnd";
    case ParseError::Kind::invalidUtf8: return "invalidUtf8";
  }
  return "invalidData";
}

using Bytes = std::span<const std::uint8_t>;

[[noreturn]] void fail(ParseError::Kind kind) { throw ParseError(kind); }

/// One base-128 varint at `offset`, never read at or past `limit`; at most
/// ten bytes, the tenth giving only bit 63.
std::uint64_t readVarint(Bytes bytes, std::size_t limit, std::size_t& offset) {
  if (offset >= limit) fail(ParseError::Kind::unexpectedEnd);
  std::uint64_t value = 0;
  for (unsigned index = 0; index < 10; ++index) {
    // A varint cut off by the limit is reported as unexpectedEnd instead of being read past it.
    if (offset >= limit) fail(ParseError::Kind::unexpectedEnd);
    const std::uint8_t byte = bytes[offset++];
    if (index == 9) {
      if (byte & 0x80) fail(ParseError::Kind::invalidData);
      // The tenth byte may not continue; only its lowest bit is kept, landing at bit 63, and its
      // other bits are dropped.
      return value | (static_cast<std::uint64_t>(byte & 0x01) << 63);
    }
    // Seven bits per byte, least significant group first: bytes 0xAC 0x02 give 44 + 2 × 128 = 300.
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * index);
    if (!(byte & 0x80)) return value;
  }
  return value;
}

/// Moves past `count` bytes, which must end at or before `limit`.
void skip(std::size_t limit, std::size_t& offset, std::uint64_t count) {
  // offset never passes limit, so limit - offset cannot wrap, and comparing the 64-bit count
  // against it also catches counts too large for size_t.
  if (count > limit - offset) fail(ParseError::Kind::unexpectedEnd);
  offset += static_cast<std::size_t>(count);
}

Piece parsePiece(Bytes bytes, std::size_t start, std::size_t end) {
  Piece piece;
  std::size_t offset = start;
  while (offset < end) {
    const std::uint64_t tag = readVarint(bytes, end, offset);
    const std::uint64_t field = tag >> 3;
    switch (tag & 7) {
      case 0: readVarint(bytes, end, offset); break;  // the piece type goes here
      case 1: skip(end, offset, 8); break;
      case 2: {
        const std::uint64_t length = readVarint(bytes, end, offset);
        const std::size_t begin = offset;
        skip(end, offset, length);
        if (field == 1) {
          // A later field 1 replaces an earlier one; bytes that are not valid UTF-8 throw
          // invalidUtf8.
          std::string text(reinterpret_cast<const char*>(bytes.data() + begin), offset - begin);
          if (!platform::text::isValidUtf8(text)) fail(ParseError::Kind::invalidUtf8);
          piece.piece = std::move(text);
        }
        break;
      }
      case 5: {
        const std::size_t begin = offset;
        skip(end, offset, 4);
        if (field == 2) {
          // Assembled byte by byte as little-endian, so the score does not depend on the host's
          // byte order.
          const std::uint32_t bits = static_cast<std::uint32_t>(bytes[begin]) |
                                     static_cast<std::uint32_t>(bytes[begin + 1]) << 8 |
                                     static_cast<std::uint32_t>(bytes[begin + 2]) << 16 |
                                     static_cast<std::uint32_t>(bytes[begin + 3]) << 24;
          piece.score = std::bit_cast<float>(bits);
        }
        break;
      }
      // Wire types 3, 4, 6 and 7 are refused as invalidData.
      default: fail(ParseError::Kind::invalidData);
    }
  }
  return piece;
}

}  // namespace

// The message carries the kind's underlying integer value.
ParseError::ParseError(Kind kind)
    : platform::Error(std::string(caseNameOf(kind)),
                      "The operation couldn\u2019t be completed. (SentencePieceProto.ParseError error " +
                          std::to_string(static_cast<int>(kind)) + ".)"),
      kind_(kind) {}

std::vector<Piece> parse(Bytes bytes) {
  std::vector<Piece> pieces;
  const std::size_t end = bytes.size();
  std::size_t offset = 0;
  while (offset < end) {
    const std::uint64_t tag = readVarint(bytes, end, offset);
    const std::uint64_t field = tag >> 3;
    switch (tag & 7) {
      case 0: readVarint(bytes, end, offset); break;
      case 1: skip(end, offset, 8); break;
      case 2: {
        const std::uint64_t length = readVarint(bytes, end, offset);
        const std::size_t begin = offset;
        skip(end, offset, length);
        // Pieces keep their order of appearance; parsePiece sees only the bytes of this field.
        if (field == 1) pieces.push_back(parsePiece(bytes, begin, offset));
        break;
      }
      case 5: skip(end, offset, 4); break;
      default: fail(ParseError::Kind::invalidData);
    }
  }
  return pieces;
}

}  // namespace sonavek::SentencePieceProto
