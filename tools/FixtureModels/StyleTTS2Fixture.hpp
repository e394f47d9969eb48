#pragma once

#include "tools/FixtureModels/ModelBuilder.hpp"

#include <filesystem>

/// A StyleTTS2 model set in the repository's layout: the eight default
/// stages and the three bucket pairs, with the voice's file names, input and
/// output names and shapes. Tokens travel as (id, real) rows: the text
/// encoder and BERT carry each token's id and whether it is a real token
/// (the padding of BERT's axis is not); the reference encoder turns each mel
/// band's mean level into the style (band b feeds style values b, b + 80,
/// b + 160 and, for b < 16, b + 240); the sampler adds a hundredth of its
/// first noise vector to that style, so equal seeds give equal styles.
namespace fixtures::styletts2 {

/// The BERT model of a token axis (57 for the default file).
ModelBuilder bertModel(int tokens);
/// The fused diffusion sampler of a token axis.
ModelBuilder samplerModel(int tokens);
ModelBuilder textEncoderModel();
ModelBuilder refEncoderModel();
ModelBuilder durationPredictorModel();
ModelBuilder f0nHarSourceModel();
ModelBuilder decoderPreModel();
ModelBuilder decoderUpsampleModel();

/// Writes the eight default bundles and the six bucket bundles into
/// `folder` (the StyleTTS2 folder of a models root, or the repository's
/// "iteration_3/compiled" folder as the hub serves it).
void writeModelSet(const std::filesystem::path& folder);

}  // namespace fixtures::styletts2
