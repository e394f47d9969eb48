#pragma once

#include "tools/FixtureModels/ModelBuilder.hpp"

#include <filesystem>
#include <string>

/// Writing a fixture model as a compiled ML program ("model.mil",
/// "weights/weight.bin", "metadata.json", "coremldata.bin"), the form the
/// hub serves: the builder's program translated into the ML-program
/// operations (log_mel becomes a framed DFT by convolution, a mel matrix
/// product and a log; scale becomes mul and add; ...). Every value is
/// declared with its rank and `?` extents; the metadata carries the
/// builder's description.
namespace fixtures {

/// Writes `<directory>/<name>.mlmodelc` and returns its path. Throws
/// std::invalid_argument for an operation with no translation (lstm_cell,
/// log_mel with normalisation or pre-emphasis).
std::filesystem::path writeMlProgram(const ModelBuilder& builder, const std::filesystem::path& directory);

/// The translated program text and its blob file, without writing them.
struct MlProgramFiles {
  std::string program;
  std::vector<uint8_t> weights;
  std::string metadata;
};
MlProgramFiles mlProgramFiles(const ModelBuilder& builder);

}  // namespace fixtures
