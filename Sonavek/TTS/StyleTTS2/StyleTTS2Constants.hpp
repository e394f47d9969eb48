#pragma once

#include <array>

namespace sonavek {

/// The fixed sizes, limits and tuning values of the StyleTTS2 voice.
struct StyleTTS2Constants {
  /// Sample rate of the synthesised audio (and of reference recordings once
  /// converted), in Hz.
  static constexpr int sampleRate = 24000;
  /// Audio samples per acoustic frame.
  static constexpr int hopSamples = 300;
  /// Samples cut from the end of each synthesised piece.
  static constexpr int tailTrimSamples = 50;
  /// Token length of the unbucketed BERT stage and diffusion sampler.
  static constexpr int defaultBertTokens = 57;
  /// Token lengths of the bucketed variants, ascending.
  static constexpr std::array<int, 3> bucketTokenSizes = {64, 128, 256};
  /// Largest phoneme chunk: one less than the largest bucket, so that the
  /// leading pad id still fits.
  static constexpr int maxPhonemeChunkChars = bucketTokenSizes.back() - 1;

  /// The reference mel front end. The filterbank's frequencies are derived
  /// from 16 kHz although the audio is at 24 kHz.
  static constexpr int melFilterSampleRate = 16000;
  static constexpr int melNFFT = 2048;
  static constexpr int melWinLength = 1200;
  static constexpr int melHopLength = 300;
  static constexpr int melNMels = 80;
  static constexpr float melLogEpsilon = 0.00001f;
  static constexpr float melLogMean = -4.0f;
  static constexpr float melLogStd = 4.0f;

  /// The Karras noise schedule.
  static constexpr int diffusionSteps = 5;
  static constexpr double sigmaMin = 0.0001;
  static constexpr double sigmaMax = 3.0;
  static constexpr double rhoSchedule = 9.0;

  /// Default shares of the predicted style in the first (alpha) and second
  /// (beta) half of the style vector.
  static constexpr float defaultAlpha = 0.3f;
  static constexpr float defaultBeta = 0.7f;
  /// Width of the style vector and where it splits into its halves.
  static constexpr int styleDim = 256;
  static constexpr int refSplit = 128;
  /// The aligned text encodings are delayed by one frame before the F0 and
  /// decoder stages.
  static constexpr bool applyHifiganAsrShift = true;
};

}  // namespace sonavek
