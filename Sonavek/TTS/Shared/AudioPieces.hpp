#pragma once

// Joining a voice's per-chunk audio into the one buffer a caller asked for.

#include "Platform/Core/Memory.hpp"

#include <cstddef>
#include <utility>
#include <vector>

namespace sonavek {

/// Collects the audio of each chunk as it is made and gives it back as one
/// buffer, holding little more than the output at any moment. A single
/// chunk is handed back as it is; from the second on, the audio goes into
/// pages of its own (see `platform::memory::PageBackedFloats`), since
/// appending to one vector would hold its old and new storage at each
/// doubling.
class AudioPieces {
 public:
  void add(std::vector<float>&& piece) {
    if (!spilled_ && first_.empty()) {
      first_ = std::move(piece);
      return;
    }
    if (!spilled_) {
      pages_.append(first_);
      std::vector<float>().swap(first_);
      spilled_ = true;
    }
    pages_.append(piece);
    std::vector<float>().swap(piece);
  }

  std::vector<float> take() { return spilled_ ? pages_.take() : std::move(first_); }

 private:
  std::vector<float> first_;
  platform::memory::PageBackedFloats pages_;
  bool spilled_ = false;
};

}  // namespace sonavek
