#pragma once

#include <string_view>

namespace sonavek {

/// Constants shared by the synthesis voices.
namespace TtsConstants {
/// The Kokoro English default voice.
inline constexpr std::string_view recommendedVoice = "af_heart";
}  // namespace TtsConstants

}  // namespace sonavek
