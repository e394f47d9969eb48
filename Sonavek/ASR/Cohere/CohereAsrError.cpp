/*
 * Builds each CohereAsrError case through one private constructor that joins a fixed prefix to the
 * detail, and stores the kind and raw detail for kind() and detail().
 */
#include "Sonavek/ASR/Cohere/CohereAsrError.hpp"

namespace sonavek {

CohereAsrError::CohereAsrError(Kind kind, const char* caseName, const char* prefix, const std::string& detail)
    : platform::Error(caseName, prefix + detail, {platform::diag::quoted(detail)}), kind_(kind), detail_(detail) {}

CohereAsrError CohereAsrError::modelNotFound(const std::string& detail) {
  return CohereAsrError(Kind::modelNotFound, "modelNotFound", "Model not found: ", detail);
}
CohereAsrError CohereAsrError::encodingFailed(const std::string& detail) {
  return CohereAsrError(Kind::encodingFailed, "encodingFailed", "Encoding failed: ", detail);
}
CohereAsrError CohereAsrError::decodingFailed(const std::string& detail) {
  return CohereAsrError(Kind::decodingFailed, "decodingFailed", "Decoding failed: ", detail);
}
CohereAsrError CohereAsrError::invalidInput(const std::string& detail) {
  return CohereAsrError(Kind::invalidInput, "invalidInput", "Invalid input: ", detail);
}
CohereAsrError CohereAsrError::generationFailed(const std::string& detail) {
  return CohereAsrError(Kind::generationFailed, "generationFailed", "Generation failed: ", detail);
}

}  // namespace sonavek
