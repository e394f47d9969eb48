/*
 * Allocates, zeroes and duplicates the six recurrent tensors of the LS-EEND model. The metadata
 * constructor checks the metadata first, shapes each tensor from it, then zeroes them all. The
 * six-array constructor adopts the tensors as given, with no check and no zeroing. reset and both
 * copy overloads act on every field in the same fixed order. The returning copy allocates tensors
 * of matching shape and type, then fills them through the in-place overload.
 */
#include "Sonavek/Diarizer/LSEEND/LSEENDState.hpp"

#include "Sonavek/Shared/ML/ANEMemoryUtils.hpp"

#include <cstring>

namespace sonavek {

namespace {
namespace ml = platform::ml;

// Every tensor made by the metadata constructor is float32, whatever its shape.
ml::MultiArray lseendTensor(const std::vector<int64_t>& shape) {
  return ANEMemoryUtils::createAlignedArray(shape, ml::ArrayDataType::float32, true);
}

// Only the shape and element type are taken from the source and the layout is the allocator's, so
// copying data into it must not assume matching strides.
ml::MultiArray lseendFreshLike(const ml::MultiArray& source) {
  return ANEMemoryUtils::createAlignedArray(source.shape(), source.dataType(), true);
}

// A tensor without storage is left alone rather than handed to memset.
void lseendZero(ml::MultiArray& a) {
  // The whole storage, padding included.
  if (a.dataPointer() == nullptr) return;
  std::memset(a.dataPointer(), 0, a.storageBytes());
}
}  // namespace

LSEENDState::LSEENDState(const LSEENDMetadata& m) {
  // Validation runs before the first allocation, so bad metadata throws with nothing allocated.
  m.validateForState();
  const int64_t h = m.headDim();
  encRetKv = lseendTensor({m.encNLayers, 1, m.nHeads, h, h});
  encRetScale = lseendTensor({m.encNLayers, 1});
  encConvCache = lseendTensor({m.encNLayers, 1, m.convKernelSize, m.nUnits});
  cnnWindow = lseendTensor({1, m.nUnits, 2 * m.convDelay});
  decRetKv = lseendTensor({m.decNLayers, m.maxNspks, m.nHeads, h, h});
  decRetScale = lseendTensor({m.decNLayers, 1});
  // Zeroes the new tensors whatever the allocator left in them, so a fresh state matches one after
  // reset.
  reset();
}

LSEENDState::LSEENDState(ml::MultiArray encRetKv, ml::MultiArray encRetScale, ml::MultiArray encConvCache,
                         ml::MultiArray cnnWindow, ml::MultiArray decRetKv, ml::MultiArray decRetScale)
    : encRetKv(std::move(encRetKv)),
      encRetScale(std::move(encRetScale)),
      encConvCache(std::move(encConvCache)),
      cnnWindow(std::move(cnnWindow)),
      decRetKv(std::move(decRetKv)),
      decRetScale(std::move(decRetScale)) {}

void LSEENDState::reset() {
  for (ml::MultiArray* a : {&encRetKv, &encRetScale, &encConvCache, &cnnWindow, &decRetKv, &decRetScale}) lseendZero(*a);
}

LSEENDState LSEENDState::copy() const {
  LSEENDState out(lseendFreshLike(encRetKv), lseendFreshLike(encRetScale), lseendFreshLike(encConvCache),
                  lseendFreshLike(cnnWindow), lseendFreshLike(decRetKv), lseendFreshLike(decRetScale));
  // Fills the fresh tensors through the in-place overload, so both copy paths move data the same
  // way.
  copy(out);
  return out;
}

// other keeps its own tensors and only their contents change, so anything sharing other's arrays
// sees the new values.
void LSEENDState::copy(LSEENDState& other) const {
  ANEMemoryUtils::strideAwareCopy(encRetKv, other.encRetKv);
  ANEMemoryUtils::strideAwareCopy(encRetScale, other.encRetScale);
  ANEMemoryUtils::strideAwareCopy(encConvCache, other.encConvCache);
  ANEMemoryUtils::strideAwareCopy(cnnWindow, other.cnnWindow);
  ANEMemoryUtils::strideAwareCopy(decRetKv, other.decRetKv);
  ANEMemoryUtils::strideAwareCopy(decRetScale, other.decRetScale);
}

}  // namespace sonavek
