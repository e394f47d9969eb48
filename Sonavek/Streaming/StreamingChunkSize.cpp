/*
 * Answers every per-size question from one row table indexed by the enum value. Each size's chunk,
 * shift, mel, output, pre-cache, folder and repository values sit side by side in one row.
 */
#include "Sonavek/Streaming/StreamingChunkSize.hpp"

namespace sonavek::StreamingChunkSizes {

namespace {
struct ChunkSizeRow {
  int chunkSamples, shiftSamples, melFrames, validOutputLen, durationMs, preCacheSize;
  const char* subdirectory;
  Repo repo;
};

const ChunkSizeRow& rowOf(StreamingChunkSize size) {
  // Row order must follow the enum order ms160, ms320, ms1280, because rowOf indexes by the enum's
  // integer value. A new size needs a row at the matching position.
  static const ChunkSizeRow rows[] = {
      {2560, 1280, 17, 2, 160, 16, "160ms", Repo::parakeetEou160},
      {10080, 5120, 64, 4, 630, 9, "320ms", Repo::parakeetEou320},
      {20480, 20480, 129, 16, 1280, 16, "1280ms", Repo::parakeetEou1280},
  };
  return rows[static_cast<int>(size)];
}
}  // namespace

int chunkSamples(StreamingChunkSize size) { return rowOf(size).chunkSamples; }
int shiftSamples(StreamingChunkSize size) { return rowOf(size).shiftSamples; }
int melFrames(StreamingChunkSize size) { return rowOf(size).melFrames; }
int validOutputLen(StreamingChunkSize size) { return rowOf(size).validOutputLen; }
int durationMs(StreamingChunkSize size) { return rowOf(size).durationMs; }
int preCacheSize(StreamingChunkSize size) { return rowOf(size).preCacheSize; }
std::string modelSubdirectory(StreamingChunkSize size) { return rowOf(size).subdirectory; }
Repo repo(StreamingChunkSize size) { return rowOf(size).repo; }

}  // namespace sonavek::StreamingChunkSizes
