// List values (make_list and the list_* operations): a list holds tensors
// of one element type and shape. Lists are values like any other: writes
// give a new list and leave the old one as it was. The elements are shared
// between copies of a list and copied only when one that shares them is
// written; a write to a list no one else holds (the operation is the old
// value's last reader) changes it in place, so a loop that writes a list
// once per step costs the same per step however long the list grows. An
// element not yet written reads as zeros.

#include "Platform/ML/MilOps.hpp"

#include <cstring>

namespace platform::ml::mil {

namespace {
namespace lists {

const Value& listArg(const OpContext& c, Value& holder) {
  holder = c.value("ls");
  if (holder.kind != Value::Kind::list || !holder.list) c.fail("ls is not a list");
  return holder;
}

std::string describeElem(const ListSpec& s) {
  std::string out = "[";
  for (size_t i = 0; i < s.elemShape.size(); ++i)
    out += (i ? ", " : "") + (s.elemShape[i] < 0 ? std::string("?") : std::to_string(s.elemShape[i]));
  return out + "]";
}

bool shapeKnown(const ListSpec& s) {
  for (auto d : s.elemShape)
    if (d < 0) return false;
  return true;
}

// The list's elements, for reading.
const std::vector<Tensor>& elementsOf(const Value& ls) {
  static const std::vector<Tensor> none;
  return ls.elements ? *ls.elements : none;
}

// The list's elements, for writing: its own, copied first when another
// value shares them.
std::vector<Tensor>& writableElements(Value& ls) {
  if (!ls.elements) ls.elements = std::make_shared<std::vector<Tensor>>();
  else if (ls.elements.use_count() != 1) ls.elements = std::make_shared<std::vector<Tensor>>(*ls.elements);
  return *ls.elements;
}

int64_t lengthOf(const Value& ls) { return static_cast<int64_t>(elementsOf(ls).size()); }

// Element i, zeros when it has not been written.
Tensor element(const OpContext& c, const Value& ls, int64_t i) {
  const Tensor& e = elementsOf(ls)[static_cast<size_t>(i)];
  if (e.data) return e;
  if (!shapeKnown(*ls.list))
    c.fail("element " + std::to_string(i) + " is read before any write fixed the elements' shape " + describeElem(*ls.list));
  void* w;
  return Tensor::make(ls.list->dtype, Shape(ls.list->elemShape.begin(), ls.list->elemShape.end()), &w);
}

int64_t checkedIndex(const OpContext& c, int64_t index, int64_t length) {
  if (index < 0 || index >= length)
    c.fail("index " + std::to_string(index) + " is outside the list of length " + std::to_string(length));
  return index;
}

// Stores `value` as element `index` of `ls`, growing a dynamic list (new
// elements unwritten) and fixing unknown extents of the element shape.
void store(const OpContext& c, Value& ls, int64_t index, Tensor value) {
  const int64_t length = lengthOf(ls);
  if (index < 0) c.fail("negative list index " + std::to_string(index));
  if (index >= length) {
    if (!ls.list->dynamic)
      c.fail("index " + std::to_string(index) + " is past the end of a list of fixed length " + std::to_string(length));
    if (index >= kMaxListLength) c.fail("a list may hold at most " + std::to_string(kMaxListLength) + " elements");
  }
  const ListSpec& spec = *ls.list;
  bool fits = value.shape.size() == spec.elemShape.size();
  for (size_t k = 0; fits && k < value.shape.size(); ++k) fits = spec.elemShape[k] < 0 || spec.elemShape[k] == value.shape[k];
  if (!fits)
    c.fail("a value of shape " + describeShape(value.shape) + " does not fit a list of elements " + describeElem(spec));
  if (!shapeKnown(spec)) {
    auto fixed = std::make_shared<ListSpec>(spec);
    fixed->elemShape.assign(value.shape.begin(), value.shape.end());
    ls.list = std::move(fixed);
  }
  if (value.dtype != storageType(ls.list->dtype)) value = value.castTo(ls.list->dtype);
  auto& elements = writableElements(ls);
  if (index >= length) elements.resize(static_cast<size_t>(index + 1));
  elements[static_cast<size_t>(index)] = std::move(value);
}

// The list argument "ls" for writing: moved out of its slot when this
// operation is its last reader, so the write need not copy its elements.
Value takeList(OpContext& c) {
  Value ls = c.takeValue("ls");
  if (ls.kind != Value::Kind::list || !ls.list) c.fail("ls is not a list");
  return ls;
}

void makeList(OpContext& c) {
  auto spec = std::make_shared<ListSpec>();
  const std::string dtype = c.string("dtype", "fp32");
  const auto dt = dtypeNamed(dtype);
  if (!dt || (*dt != DType::fp32 && *dt != DType::fp16 && *dt != DType::int32 && *dt != DType::boolean))
    c.fail("dtype must be fp32, fp16, int32 or bool, not \"" + dtype + "\"");
  spec->dtype = *dt;
  spec->dynamic = c.flag("dynamic_length", true);
  if (c.has("elem_shape")) {
    auto dims = c.values("elem_shape");
    if (dims.size() == 1 && dims[0].kind == Value::Kind::tensor && dims[0].tensor.rank() == 1) {
      for (auto d : dims[0].tensor.ints()) spec->elemShape.push_back(d);
    } else {
      // Scalars; a string names an extent fixed by the first write.
      for (const auto& d : dims) {
        if (d.kind == Value::Kind::string) spec->elemShape.push_back(-1);
        else if (d.kind == Value::Kind::tensor && d.tensor.count() == 1 && d.tensor.data) spec->elemShape.push_back(d.tensor.intAt(0));
        else c.fail("elem_shape must list extents");
      }
    }
  } else {
    // The declared list type gives the element shape.
    const TypeSpec& t = c.outType(0);
    if (t.kind != TypeSpec::Kind::list || t.params.empty() || t.params[0].kind != TypeSpec::Kind::tensor)
      c.fail("elem_shape is missing");
    spec->elemShape = t.params[0].dims;
  }
  if (spec->elemShape.size() > 16) c.fail("elements of rank " + std::to_string(spec->elemShape.size()) + " are not supported");
  Shape known;
  for (auto d : spec->elemShape) {
    if (d < -1) c.fail("negative extent in elem_shape");
    known.push_back(d < 0 ? 1 : d);
  }
  if (!checkedElementCount(known)) c.fail("elem_shape is too large");
  const int64_t length = c.integer("init_length", 1);
  if (length < 0 || length > kMaxListLength)
    c.fail("init_length " + std::to_string(length) + " is outside 0..." + std::to_string(kMaxListLength));
  Value v;
  v.kind = Value::Kind::list;
  v.list = std::move(spec);
  v.elements = std::make_shared<std::vector<Tensor>>(static_cast<size_t>(length));
  c.setValue(0, std::move(v));
}

void listLength(OpContext& c) {
  Value h;
  const Value& ls = listArg(c, h);
  c.set(0, Tensor::scalarInt(DType::int32, lengthOf(ls)));
}

void listRead(OpContext& c) {
  Value h;
  const Value& ls = listArg(c, h);
  const int64_t i = checkedIndex(c, c.integer("index"), lengthOf(ls));
  c.set(0, element(c, ls, i));
}

void listWrite(OpContext& c) {
  Value ls = takeList(c);
  store(c, ls, c.integer("index"), c.tensor("value"));
  c.setValue(0, std::move(ls));
}

void listGather(OpContext& c) {
  Value h;
  const Value& ls = listArg(c, h);
  const Tensor& indices = c.tensor("indices");
  if (indices.rank() > 1) c.fail("indices must be a vector");
  const auto idx = indices.ints();
  const int64_t length = lengthOf(ls);
  for (auto i : idx) checkedIndex(c, i, length);
  if (!shapeKnown(*ls.list) && !idx.empty()) element(c, ls, idx[0]);  // fails naming the unknown shape
  Shape shape{static_cast<int64_t>(idx.size())};
  for (auto d : ls.list->elemShape) shape.push_back(d < 0 ? 0 : d);
  const DType dt = storageType(ls.list->dtype);
  void* w;
  Tensor out = Tensor::make(dt, shape, &w);
  const size_t bytes = static_cast<size_t>(elementCount(Shape(shape.begin() + 1, shape.end()))) * storageSize(dt);
  for (size_t k = 0; k < idx.size(); ++k) {
    const Tensor& e = elementsOf(ls)[static_cast<size_t>(idx[k])];
    if (e.data && bytes) std::memcpy(static_cast<uint8_t*>(w) + k * bytes, e.data, bytes);
  }
  c.set(0, std::move(out));
}

void listScatter(OpContext& c) {
  Value ls = takeList(c);
  const Tensor& indices = c.tensor("indices");
  const Tensor& value = c.tensor("value");
  if (indices.rank() > 1) c.fail("indices must be a vector");
  const auto idx = indices.ints();
  if (value.rank() < 1 || value.shape[0] != static_cast<int64_t>(idx.size()))
    c.fail("value must hold one element per index: " + describeShape(value.shape) + " for " + std::to_string(idx.size()) + " indices");
  const Shape elem(value.shape.begin() + 1, value.shape.end());
  const size_t bytes = static_cast<size_t>(elementCount(elem)) * storageSize(value.dtype);
  for (size_t k = 0; k < idx.size(); ++k) {
    void* w;
    Tensor row = Tensor::makeUninitialised(value.dtype, elem, &w);
    if (bytes) std::memcpy(w, static_cast<const uint8_t*>(value.data) + k * bytes, bytes);
    store(c, ls, idx[k], std::move(row));
  }
  c.setValue(0, std::move(ls));
}

}  // namespace lists
}  // namespace

void addListOps(OpTable& t) {
  t["make_list"] = {lists::makeList, {}};
  t["list_length"] = {lists::listLength, {"ls"}};
  t["list_read"] = {lists::listRead, {"ls", "index"}};
  t["list_write"] = {lists::listWrite, {"ls", "index", "value"}};
  t["list_gather"] = {lists::listGather, {"ls", "indices"}};
  t["list_scatter"] = {lists::listScatter, {"ls", "indices", "value"}};
}

}  // namespace platform::ml::mil
