/*
 * Chooses the typed view for a raw buffer by trying one factory per element type until one
 * recognises the descriptor's dynamic type.
 */
#include "type.h"

namespace vorn {

namespace {

// Returns null on a mismatch, which tells the lookup loop to try the next pair.
template <typename Descriptor, typename Element>
std::unique_ptr<BufferView> viewIf(const Type* type, const void* data, long long length) {
  if (dynamic_cast<const Descriptor*>(type) == nullptr) return nullptr;
  return std::make_unique<TypedBufferView<Element>>(data, length);
}

}  // namespace

std::unique_ptr<BufferView> BufferView::bufferViewFromType(const Type* type, const void* data,
                                                           long long length) {
  using Factory = std::unique_ptr<BufferView> (*)(const Type*, const void*, long long);
  // A descriptor matching no pair here gets no view. The first match wins, and dynamic_cast also
  // accepts derived classes, so a derived descriptor must precede its base.
  static constexpr Factory kFactories[] = {
      viewIf<UInt8, std::uint8_t>,  viewIf<UInt16, std::uint16_t>, viewIf<UInt32, std::uint32_t>,
      viewIf<UInt64, std::uint64_t>, viewIf<Int8, std::int8_t>,    viewIf<Int16, std::int16_t>,
      viewIf<Int32, std::int32_t>,  viewIf<Int64, std::int64_t>,   viewIf<Half, HalfBits>,
      viewIf<Float, float>,         viewIf<Double, double>,
  };
  if (type == nullptr) return nullptr;
  for (Factory factory : kFactories) {
    if (auto view = factory(type, data, length)) return view;
  }
  return nullptr;  // Boolean: no view reads packed bits
}

}  // namespace vorn
