// The chunk-embedding export: every embedding of a run as one JSON array.
#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Core/NumberText.hpp"
#include "Sonavek/Diarizer/Offline/OfflineDiarizerManager.hpp"

#include <cmath>

namespace sonavek {

namespace {

// Numbers in their shortest text that reads back to the same value (a
// float's own digits, not its widened double's). JSON has no form for a
// value that is not finite.
template <typename T>
void appendExportNumber(std::string& out, T v) {
  if (!std::isfinite(v)) {
    throw platform::Error("invalidValue", "The data couldn\u2019t be written because it isn\u2019t in the correct format.",
                          {platform::diag::quoted(platform::numtext::shortest(v))});
  }
  out += platform::numtext::shortest(v);
}

template <typename T>
void appendExportArray(std::string& out, const std::vector<T>& values) {
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    appendExportNumber(out, values[i]);
  }
  out += ']';
}

}  // namespace

void OfflineDiarizerManager::exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                              const std::vector<int64_t>& assignments, const std::string& path,
                                              const AppLogger& logger) {
  std::string json = "[";
  for (size_t i = 0; i < embeddings.size(); ++i) {
    const auto& e = embeddings[i];
    if (i > 0) json += ',';
    json += "{\"chunkIndex\":" + std::to_string(e.chunkIndex) + ",\"speakerIndex\":" + std::to_string(e.speakerIndex) +
            ",\"startFrame\":" + std::to_string(e.startFrame) + ",\"endFrame\":" + std::to_string(e.endFrame) +
            ",\"startTime\":";
    appendExportNumber(json, e.startTime);
    json += ",\"endTime\":";
    appendExportNumber(json, e.endTime);
    json += ",\"embedding256\":";
    appendExportArray(json, e.embedding256);
    json += ",\"rho128\":";
    appendExportArray(json, e.rho128);
    json += ",\"cluster\":" + std::to_string(i < assignments.size() ? assignments[i] : int64_t{-1}) + "}";
  }
  json += "]";
  // Beside the target and renamed over it: a reader never sees half a file.
  platform::files::writeAtomically(path, json);
  logger.info("Exported " + std::to_string(embeddings.size()) + " embeddings to " + path);
}

}  // namespace sonavek
