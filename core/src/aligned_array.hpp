/*
 * Owns one buffer of plain numbers, with a null pointer and size 0 together marking the empty
 * state. Storage is obtained in reset and freed in release, which keeps the aligned new and delete
 * paired. Copies are deep, while moves only exchange buffers.
 */
#pragma once
// Zero-initialised heap array on a cache-line boundary, so vector loads never split lines.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

namespace zeptrel::core::detail {

template <class T>
class AlignedArray {
  static_assert(std::is_trivially_copyable_v<T>, "AlignedArray holds plain numbers");

 public:
  static constexpr std::size_t kAlignment = 64;

  AlignedArray() = default;
  explicit AlignedArray(std::size_t n) { reset(n); }
  AlignedArray(const AlignedArray& other) {
    reset(other.size_);
    if (size_ != 0) std::memcpy(data_, other.data_, size_ * sizeof(T));
  }
  // The copy is built before anything is swapped, so a failed allocation leaves the target
  // unchanged; the old buffer is freed with the temporary.
  AlignedArray& operator=(const AlignedArray& other) {
    if (this != &other) {
      AlignedArray copy(other);
      swap(copy);
    }
    return *this;
  }
  AlignedArray(AlignedArray&& other) noexcept { swap(other); }
  // The old buffer passes to other and lives until other is reset or destroyed.
  AlignedArray& operator=(AlignedArray&& other) noexcept {
    swap(other);
    return *this;
  }
  ~AlignedArray() { release(); }

  void reset(std::size_t n) {
    release();
    if (n == 0) return;
    data_ = static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{kAlignment}));
    // Set only once the allocation succeeds: if it throws, the array is left empty, its old
    // contents already freed.
    size_ = n;
    std::memset(data_, 0, n * sizeof(T));
  }
  void fill_zero() {
    if (size_ != 0) std::memset(data_, 0, size_ * sizeof(T));
  }
  void swap(AlignedArray& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  void release() {
    if (data_ != nullptr) ::operator delete(data_, std::align_val_t{kAlignment});
    data_ = nullptr;
    size_ = 0;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace zeptrel::core::detail
