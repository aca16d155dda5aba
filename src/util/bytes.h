// Fixed-width little-endian byte writing and bounds-checked reading.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace lorq {

static_assert(std::endian::native == std::endian::little, "lorqdb assumes a little-endian host");

// Reads a little-endian T at `p`, which needs no alignment; the caller has checked the bounds.
template <typename T>
inline T load_le(const uint8_t* p) {
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

class ByteWriter {
 public:
  template <typename T>
  void put(T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    bytes_.insert(bytes_.end(), p, p + sizeof(T));
  }
  void put_bytes(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + n);
  }
  void put_zeros(size_t n) { bytes_.insert(bytes_.end(), n, 0); }
  std::vector<uint8_t>& bytes() { return bytes_; }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

// Every read checks the bytes remaining and throws std::runtime_error
// "Data too short: need {} bytes at position {}, have {}" past the end.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  template <typename T>
  T get() {
    static_assert(std::is_trivially_copyable_v<T>);
    require(sizeof(T));
    T value;
    std::memcpy(&value, data_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return value;
  }
  // Copies count elements of T; the length is checked before anything is allocated.
  template <typename T>
  void get_array(std::vector<T>& out, uint64_t count) {
    if (count > remaining() / sizeof(T)) {
      short_read(count > UINT64_MAX / sizeof(T) ? UINT64_MAX : count * sizeof(T));
    }
    out.resize(count);
    if (count) std::memcpy(out.data(), data_.data() + pos_, count * sizeof(T));
    pos_ += count * sizeof(T);
  }
  void skip(size_t n) {
    require(n);
    pos_ += n;
  }
  void require(uint64_t n) const {
    if (n > remaining()) short_read(n);
  }
  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }

 private:
  [[noreturn]] void short_read(uint64_t n) const {
    throw std::runtime_error("Data too short: need " + std::to_string(n) + " bytes at position " +
                             std::to_string(pos_) + ", have " + std::to_string(data_.size()));
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace lorq
