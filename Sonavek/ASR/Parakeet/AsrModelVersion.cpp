/*
 * Maps each model version to its fixed properties: name, prediction network depth, blank token id,
 * encoder frame width and whether the front end is fused. Only tdtCtc110m differs in depth, width
 * and fusion.
 */
#include "Sonavek/ASR/Parakeet/AsrModelVersion.hpp"

namespace sonavek {

std::string name(AsrModelVersion version) {
  switch (version) {
    case AsrModelVersion::v2: return "v2";
    case AsrModelVersion::v3: return "v3";
    case AsrModelVersion::tdtCtc110m: return "tdtCtc110m";
    case AsrModelVersion::tdtJa: return "tdtJa";
  }
  // Values outside the enum fall back to v3, as blankId does.
  return "v3";
}

int decoderLayers(AsrModelVersion version) {
  return version == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

int blankId(AsrModelVersion version) {
  switch (version) {
    case AsrModelVersion::v2: return 1024;
    case AsrModelVersion::v3: return 8192;
    case AsrModelVersion::tdtCtc110m: return 1024;
    case AsrModelVersion::tdtJa: return 3072;
  }
  return 8192;
}

int encoderHiddenSize(AsrModelVersion version) {
  return version == AsrModelVersion::tdtCtc110m ? 512 : 1024;
}

bool hasFusedEncoder(AsrModelVersion version) { return version == AsrModelVersion::tdtCtc110m; }

}  // namespace sonavek
