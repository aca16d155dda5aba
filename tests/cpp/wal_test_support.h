// Helpers shared by the write-ahead log tests: a scratch directory and raw file access, so tests
// can lay down exactly the bytes a crash or a damaged disk would leave.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "error_capture.h"
#include "scratch_dir.h"
#include "storage/wal.h"
#include "util/bytes.h"
#include "util/error.h"

namespace lorq::wal_test {

namespace fs = std::filesystem;

using test_support::ScratchDir;

inline std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& p, std::span<const uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline void append_file(const fs::path& p, std::span<const uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A payload string: u32 byte length, then the bytes.
inline void put_str(ByteWriter& w, std::string_view s) {
  w.put<uint32_t>(static_cast<uint32_t>(s.size()));
  w.put_bytes(s.data(), s.size());
}

// The bytes of one stored entry; the checksum is computed unless given. `legacy` gives the 20-byte
// header of a version-1 log.
inline std::vector<uint8_t> raw_entry(uint8_t type, uint64_t timestamp,
                                      std::span<const uint8_t> payload,
                                      std::optional<uint32_t> checksum = std::nullopt,
                                      std::optional<uint32_t> data_len = std::nullopt,
                                      bool legacy = false) {
  WalEntryHeader h;
  h.entry_type = static_cast<WalEntryType>(type);
  h.timestamp = timestamp;
  h.data_len = data_len.value_or(static_cast<uint32_t>(payload.size()));
  h.checksum = checksum.value_or(wal_checksum(payload));
  const auto header = encode_wal_header(h);
  const size_t header_size = legacy ? kWalLegacyEntryHeaderSize : kWalEntryHeaderSize;
  std::vector<uint8_t> out(header.begin(), header.begin() + header_size);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A whole version-2 log: file header, then the entries.
inline std::vector<uint8_t> raw_log(uint64_t epoch, uint64_t first_timestamp,
                                    const std::vector<std::vector<uint8_t>>& entries = {}) {
  const auto header = encode_wal_file_header({epoch, first_timestamp});
  std::vector<uint8_t> out(header.begin(), header.end());
  for (const auto& e : entries) out.insert(out.end(), e.begin(), e.end());
  return out;
}

using test_support::error_of;

}  // namespace lorq::wal_test
