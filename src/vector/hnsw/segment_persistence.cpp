// Writing and mapping segment files (format: segment_persistence.h).
#include "util/file_io.h"
#include "vector/hnsw/segment_persistence.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>
#include <stdexcept>

#include "util/crc.h"
#include "util/encoding.h"
#include "util/error.h"
#include "vector/hnsw/error.h"
#include "vector/hnsw/segment.h"

namespace lorq::hnsw {
namespace segment_file {
namespace {

// A read longer than this is served by several fills, so the value bounds a reader's memory, not
// the size of a field.
constexpr size_t kBufferBytes = 8192;

// Reads errno when it runs, so call it right after the failing system call, before another call
// can overwrite the value.
std::string system_error(const char* what, const std::filesystem::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

// Writes the file in one pass through a buffer while computing the CRC-32 of everything written,
// then appends the trailer (content length, CRC, magic).
class ChecksummedWriter {
 public:
  explicit ChecksummedWriter(file_io::File& file) : out_(file) {}

  void write(const void* data, size_t len) {
    // An empty node region or auxiliary block ends here, so its data pointer, which may be null,
    // reaches neither the checksum nor the buffer.
    if (len == 0) return;
    crc_ = crc32_ieee_update(crc_, data, len);
    out_.write(data, len);
  }
  void finish() {
    // The length is taken before the trailer goes in, and the trailer is written straight to out_,
    // so neither the length nor the CRC covers the trailer itself. With 1000 bytes of content the
    // file ends up 1016 bytes long.
    const uint64_t length = out_.written();
    std::array<uint8_t, kTrailerBytes> trailer{};
    std::memcpy(trailer.data(), &length, 8);
    std::memcpy(trailer.data() + 8, &crc_, 4);
    std::memcpy(trailer.data() + 12, kTrailerMagic.data(), 4);
    out_.write(trailer.data(), trailer.size());
    out_.flush();
  }

 private:
  file_io::BufferedWriter out_;
  uint32_t crc_ = 0;
};

// Checks a version 3 file's trailer against its content before anything of it is used.
void verify_trailer(const file_io::File& file, uint64_t file_size) {
  // This test comes first because file_size - kTrailerBytes would wrap around to a huge offset for
  // a smaller file.
  if (file_size < kTrailerBytes) {
    throw HNSWError::storage("Segment file truncated: " + std::to_string(file_size) +
                             " bytes, no trailer");
  }
  std::array<uint8_t, kTrailerBytes> trailer{};
  if (file.pread(trailer.data(), trailer.size(), file_size - kTrailerBytes) != trailer.size()) {
    throw HNSWError::storage("Segment file truncated while reading its trailer");
  }
  uint64_t length = 0;
  uint32_t crc = 0;
  std::memcpy(&length, trailer.data(), 8);
  std::memcpy(&crc, trailer.data() + 8, 4);
  // Comparing magic and length first lets a cut or extended file fail without a full checksum
  // pass. A file of 1016 bytes must have 1000 stored as its length.
  if (!std::equal(kTrailerMagic.begin(), kTrailerMagic.end(), trailer.begin() + 12) ||
      length != file_size - kTrailerBytes) {
    throw HNSWError::storage("Segment file damaged: its trailer does not match its length of " +
                             std::to_string(file_size) + " bytes");
  }
  // Content is checked in chunks of at most 1 MiB, so memory stays bounded for large segments: 2.5
  // MiB takes reads of 1, 1 and 0.5 MiB. With no content the loop is skipped and the CRC stays 0,
  // the value the writer starts from.
  std::vector<uint8_t> chunk(std::min<uint64_t>(length, 1u << 20));
  uint32_t actual = 0;
  for (uint64_t off = 0; off < length;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), length - off));
    if (file.pread(chunk.data(), n, off) != n) {
      throw HNSWError::storage("Segment file truncated while checking its checksum");
    }
    actual = crc32_ieee_update(actual, chunk.data(), n);
    off += n;
  }
  if (actual != crc) throw HNSWError::storage("Segment file damaged: checksum mismatch");
}

// Reads through an 8 KiB buffer. Running out of file is bad content (Storage); system errors are
// Io.
class BufferedReader {
 public:
  // The path is kept by reference and must outlive the reader. Reads use pread with the reader's
  // own offset, so several readers can share one descriptor, as the two in load() do.
  BufferedReader(int fd, uint64_t file_size, const std::filesystem::path& path)
      : fd_(fd), file_size_(file_size), path_(path) {}

  // Hands out what the buffer holds and refills it when empty, so one value may span two fills. If
  // the file runs out part way, this throws after some of the output has already been written.
  void read(void* out, size_t len) {
    auto* dst = static_cast<uint8_t*>(out);
    while (len > 0) {
      if (begin_ == end_) fill(len);
      const size_t n = std::min(len, end_ - begin_);
      std::memcpy(dst, buffer_.data() + begin_, n);
      begin_ += n;
      dst += n;
      len -= n;
      position_ += n;
    }
  }
  // T must be trivially copyable, because its bytes are filled straight from the file. The file
  // position needs no alignment, since the bytes are copied.
  template <typename T>
  T get() {
    T value;
    read(&value, sizeof value);
    return value;
  }
  // Skipped bytes pass through the buffer instead of just moving the offset, so a skip that runs
  // off the end of the file throws as a read does.
  void skip(size_t len) {
    while (len > 0) {
      if (begin_ == end_) fill(len);
      const size_t n = std::min(len, end_ - begin_);
      begin_ += n;
      len -= n;
      position_ += n;
    }
  }
  // Drops the buffer, so the next read fetches again even if the target was already held. The
  // position is not checked here; one at or beyond the file size throws at the next fill.
  void seek(uint64_t position) {
    begin_ = end_ = 0;
    position_ = position;
    file_position_ = position;
  }
  uint64_t position() const { return position_; }

 private:
  // Call only with an empty buffer, since its contents are overwritten. The wanted count serves
  // the error messages alone; each fill asks for a whole buffer.
  void fill(size_t wanted) {
    if (file_position_ >= file_size_) {
      throw HNSWError::storage("Segment file truncated: need " + std::to_string(wanted) +
                               " more bytes at offset " + std::to_string(position_) +
                               ", file has " + std::to_string(file_size_) + " bytes");
    }
    // A signal can interrupt pread before it transfers anything; that is no failure, so the call
    // is repeated.
    ssize_t n;
    do {
      n = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(file_position_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw HNSWError::io(system_error("Failed to read", path_));
    // The file ended before the size measured earlier, for instance because it was shortened after
    // load() took its size. Without this throw the loops in read() and skip() would not advance.
    if (n == 0) {
      throw HNSWError::storage("Segment file truncated: need " + std::to_string(wanted) +
                               " more bytes at offset " + std::to_string(position_));
    }
    begin_ = 0;
    end_ = static_cast<size_t>(n);
    file_position_ += static_cast<uint64_t>(n);
  }

  int fd_;
  uint64_t file_size_;
  const std::filesystem::path& path_;
  std::array<uint8_t, kBufferBytes> buffer_;
  // The unread part of buffer_ is [begin_, end_), and equal values mean empty. After a full first
  // fill and a 12-byte read, begin_ and position_ are 12 while end_ and file_position_ are 8192.
  size_t begin_ = 0;
  size_t end_ = 0;
  uint64_t position_ = 0;       // logical position of the next byte handed out
  uint64_t file_position_ = 0;  // file offset of the byte after the buffer
};

// Keeps the node region alive: a read-only mapping, or an aligned copy when the records in the
// file are not 64-byte aligned (version 1 files).
class Region {
 public:
  // Each constructor sets just one of map_base_ and copy_, and the destructor releases whichever
  // is set. The copying form leaves its bytes uninitialised for the caller to fill through copy().
  Region(void* map_base, size_t map_len) : map_base_(map_base), map_len_(map_len) {}
  explicit Region(size_t copy_len)
      : copy_(static_cast<uint8_t*>(::operator new[](copy_len, std::align_val_t{64}))) {}
  // Two owners of one region would unmap or free it twice, so it is shared through shared_ptr
  // instead.
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  ~Region() {
    if (map_base_) ::munmap(map_base_, map_len_);
    // Memory from the aligned operator new[] must be released with the same alignment value.
    if (copy_) ::operator delete[](copy_, std::align_val_t{64});
  }
  uint8_t* copy() const { return copy_; }

 private:
  void* map_base_ = nullptr;
  size_t map_len_ = 0;
  uint8_t* copy_ = nullptr;
};

// Prints numbers rather than characters, because a wrong magic may hold unprintable bytes. The
// valid magic would read [76, 81, 83, 69, 71, 0, 0, 0].
std::string bytes_as_list(const std::array<uint8_t, 8>& bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

// The node region [data_offset, data_offset + data_size) of the open file, mapped read-only and
// advised as randomly accessed and needed soon.
std::pair<std::shared_ptr<const void>, const uint8_t*> map_region(
    int fd, uint64_t data_offset, uint64_t data_size, const std::filesystem::path& path) {
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const uint64_t page = page_size > 0 ? static_cast<uint64_t>(page_size) : 4096;
  // mmap accepts only page-aligned file offsets, so the mapping starts at the page boundary at or
  // before the data and delta leads back to the first record. With 4096-byte pages, a data offset
  // of 4224 gives map_offset 4096 and delta 128.
  const uint64_t map_offset = data_offset / page * page;
  const uint64_t delta = data_offset - map_offset;
  const uint64_t map_len = delta + data_size;
  if (map_len > SIZE_MAX) throw HNSWError::io("Segment too large to map: " + path.string());
  void* base = ::mmap(nullptr, static_cast<size_t>(map_len), PROT_READ, MAP_PRIVATE, fd,
                      static_cast<off_t>(map_offset));
  if (base == MAP_FAILED) throw HNSWError::io(system_error("Failed to map", path));
  // From here the Region owns the mapping, so the throw further down still unmaps it. It keeps
  // base and the full map_len, not the data pointer, because munmap needs the page-aligned start.
  auto mapping = std::make_shared<Region>(base, static_cast<size_t>(map_len));
  const auto* data = static_cast<const uint8_t*>(base) + delta;
  // Pages start at multiples of 64, so the file offset decides this. An offset of 128 passes; a
  // version 1 header with an entry point, 1 metric byte and 10 parameter bytes ends at 72, which
  // leaves 8 and takes the copy.
  if (reinterpret_cast<uintptr_t>(data) % kDataAlignment != 0) {
    // Older files put the records at any offset; searches need them aligned.
    auto copy = std::make_shared<Region>(static_cast<size_t>(data_size));
    std::memcpy(copy->copy(), data, static_cast<size_t>(data_size));
    // The copy becomes the keeper, and the mapping is released when this function returns.
    return {copy, copy->copy()};
  }
  if (::madvise(base, static_cast<size_t>(map_len), MADV_RANDOM) != 0 ||
      ::madvise(base, static_cast<size_t>(map_len), MADV_WILLNEED) != 0) {
    throw HNSWError::io(system_error("Failed to advise mapping of", path));
  }
#ifdef MADV_HUGEPAGE
  ::madvise(base, static_cast<size_t>(map_len), MADV_HUGEPAGE);  // best effort
#endif
  return {mapping, data};
}

}  // namespace

// Appends to out, so fields can be chained. For example, 300 becomes the two bytes 0xAC 0x02.
void put_varint(std::vector<uint8_t>& out, uint64_t value) {
  CompactWriter w;
  w.varint(value);
  const std::vector<uint8_t> bytes = w.take();
  out.insert(out.end(), bytes.begin(), bytes.end());
}

uint64_t get_varint(std::span<const uint8_t> bytes, size_t& pos, unsigned max_bits) {
  if (pos > bytes.size()) throw HNSWError::serialization("Unexpected end of varint");
  // The reader sees only the bytes from pos on, so its position is relative and is added to pos
  // afterwards. When decoding throws, pos keeps its old value.
  CompactReader r(bytes.subspan(pos));
  try {
    const uint64_t value = max_bits <= 32 ? r.varint_u32() : r.varint_u64();
    pos += r.position();
    return value;
  } catch (const DecodeError& e) {
    throw HNSWError::serialization(std::string("Invalid varint: ") + e.what());
  }
}

std::vector<uint8_t> encode_metric(Metric metric) {
  std::vector<uint8_t> out;
  put_varint(out, static_cast<uint8_t>(metric));
  return out;
}

Metric decode_metric(std::span<const uint8_t> bytes) {
  size_t pos = 0;
  const uint64_t value = get_varint(bytes, pos, 32);
  if (pos != bytes.size()) throw HNSWError::serialization("Trailing bytes after distance function");
  // The range test has to precede the narrowing cast: 300 would otherwise become 44 and be looked
  // up as a different discriminant.
  const auto metric =
      value <= UINT8_MAX ? metric_from_u8(static_cast<uint8_t>(value)) : std::nullopt;
  if (!metric) {
    throw HNSWError::serialization("Invalid distance function discriminant: " +
                                   std::to_string(value));
  }
  return *metric;
}

// The field order is part of the file format and must match decode_params(). The bytes of ml are
// copied unchanged, so the float comes back bit for bit. With m 16, ef_construction 200 and seed
// 42 the result is 1 + 2 + 4 + 1 + 1 + 1 = 10 bytes.
std::vector<uint8_t> encode_params(const HNSWParams& params) {
  std::vector<uint8_t> out;
  put_varint(out, params.m);
  put_varint(out, params.ef_construction);
  const auto* ml = reinterpret_cast<const uint8_t*>(&params.ml);
  out.insert(out.end(), ml, ml + sizeof(float));
  put_varint(out, params.seed);
  out.push_back(params.max_level);
  out.push_back(params.use_quantized_construction ? 1 : 0);
  return out;
}

HNSWParams decode_params(std::span<const uint8_t> bytes) {
  HNSWParams params;
  size_t pos = 0;
  params.m = get_varint(bytes, pos, 64);
  params.ef_construction = get_varint(bytes, pos, 64);
  // The fixed-size fields are read directly from the span, so the remaining length must be checked
  // before each group of them.
  if (bytes.size() - pos < sizeof(float)) throw HNSWError::serialization("Unexpected end of ml");
  std::memcpy(&params.ml, bytes.data() + pos, sizeof(float));
  pos += sizeof(float);
  params.seed = get_varint(bytes, pos, 64);
  if (bytes.size() - pos < 2) throw HNSWError::serialization("Unexpected end of parameters");
  params.max_level = bytes[pos++];
  const uint8_t quantized = bytes[pos++];
  if (quantized > 1) {
    throw HNSWError::serialization("Invalid bool value for use_quantized_construction: " +
                                   std::to_string(quantized));
  }
  params.use_quantized_construction = quantized == 1;
  // Leftover bytes are an error, so the stored parameter length must match the encoding exactly.
  if (pos != bytes.size()) throw HNSWError::serialization("Trailing bytes after parameters");
  return params;
}

size_t header_padding(size_t metric_len, size_t params_len, bool has_entry_point) {
  // The fixed header is 57 bytes, 7 short of 64, so the padding is 7 minus the variable bytes,
  // modulo 64; adding 64 keeps the unsigned subtraction from wrapping. With D 1, P 10 and an entry
  // point, used is 15 and the padding 56: 57 + 15 + 56 = 128.
  const size_t used = (metric_len + params_len + (has_entry_point ? 4 : 0)) % kDataAlignment;
  return (7 + kDataAlignment - used) % kDataAlignment;
}

std::string file_name(uint64_t id) { return "segment_" + std::to_string(id) + ".bin"; }

std::optional<uint64_t> parse_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = "segment_";
  constexpr std::string_view kSuffix = ".bin";
  // Requiring more than the 12 characters of prefix and suffix leaves at least one for the id. In
  // "segment_7.bin", 13 characters long, that is "7".
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  const std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  uint64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // from_chars stops at the first non-digit, so the end comparison rejects "segment_7x.bin"; an id
  // too large for 64 bits is reported through ec.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

// Any failure of stat gives no identity, not just a missing file. Symbolic links are followed, as
// they are by the open in load().
std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Reads the header, then the auxiliary data behind the node records, and only then maps the
// records, because the storage mode needed to interpret them is in the auxiliary data.
std::shared_ptr<const FrozenSegment> load(const std::filesystem::path& path,
                                          FileIdentity* identity) {
  const int raw_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw_fd < 0) throw HNSWError::io(system_error("Failed to open", path));
  const file_io::File fd(raw_fd, path);
  struct stat st;
  // Size and identity come from the open descriptor, not the path, so they describe the file being
  // mapped even if the path is replaced meanwhile.
  if (::fstat(fd.fd(), &st) != 0) throw HNSWError::io(system_error("Failed to stat", path));
  auto file_size = static_cast<uint64_t>(st.st_size);
  uint32_t version = 0;
  {
    // A first reader fetches just the magic and version, because the main reader below needs the
    // content size, which depends on the version.
    BufferedReader head(fd.fd(), file_size, path);
    std::array<uint8_t, 8> magic;
    head.read(magic.data(), magic.size());
    if (magic != kMagic) {
      throw HNSWError::storage("Invalid segment magic: " + bytes_as_list(magic));
    }
    version = head.get<uint32_t>();
  }
  if (version < 1 || version > kVersion) {
    throw HNSWError::storage("Unsupported segment version: " + std::to_string(version) +
                             " (expected 1 to " + std::to_string(kVersion) + ")");
  }
  // Versions 1 and 2 have no trailer to check. After this block file_size means the end of the
  // content, and the later bounds checks use it that way.
  if (version >= 3) {
    verify_trailer(fd, file_size);
    file_size -= kTrailerBytes;  // the trailer is not content
  }
  BufferedReader r(fd.fd(), file_size, path);
  r.skip(kMagic.size() + sizeof version);
  const auto id = r.get<uint64_t>();
  std::optional<uint32_t> entry_point;
  // With any flag value other than 1 no id is stored, and the metric length follows directly.
  if (r.get<uint8_t>() == 1) entry_point = r.get<uint32_t>();

  const auto metric_len = r.get<uint32_t>();
  // The cap is applied before allocating, so a damaged length cannot request up to 4 GiB.
  if (metric_len > kMaxEncodingBytes) {
    throw HNSWError::storage("Distance function data too large: " + std::to_string(metric_len) +
                             " bytes (max " + std::to_string(kMaxEncodingBytes) + ")");
  }
  std::vector<uint8_t> encoding(metric_len);
  r.read(encoding.data(), encoding.size());
  const Metric metric = decode_metric(encoding);
  const auto params_len = r.get<uint32_t>();
  if (params_len > kMaxEncodingBytes) {
    throw HNSWError::storage("Params data too large: " + std::to_string(params_len) +
                             " bytes (max " + std::to_string(kMaxEncodingBytes) + ")");
  }
  encoding.resize(params_len);
  r.read(encoding.data(), encoding.size());
  const HNSWParams params = decode_params(encoding);

  std::array<uint32_t, 7> figures;
  // The seven values are read as one block, so the names bound below must stay in the order in
  // which save() fills its array.
  r.read(figures.data(), sizeof figures);
  const auto [len, node_size, neighbors_offset, vector_offset, metadata_offset, dimensions,
              max_neighbors] = figures;
  // Version 1 has no padding, so there the records start wherever the header happens to end.
  if (version >= 2) r.skip(header_padding(metric_len, params_len, entry_point.has_value()));
  const uint64_t data_offset = r.position();
  const uint64_t data_size = uint64_t{len} * node_size;  // cannot overflow: two 32-bit factors

  // Figures the searches rely on, checked before anything is mapped.
  if (auto problem = params.validate()) throw HNSWError::storage("Invalid segment: " + *problem);
  // An m of 16 requires max_neighbors 32. Oddness is tested separately because 33 / 2 also rounds
  // down to 16.
  if (max_neighbors % 2 != 0 || max_neighbors / 2 != params.m) {
    throw HNSWError::storage("Invalid segment: max_neighbors " + std::to_string(max_neighbors) +
                             " does not match m " + std::to_string(params.m));
  }
  // This also rejects an entry point in an empty segment, where even id 0 is not below the count.
  if (entry_point && *entry_point >= len) {
    throw HNSWError::storage("Invalid segment: entry point " + std::to_string(*entry_point) +
                             " beyond node count " + std::to_string(len));
  }
  // Otherwise data_size would be 0 and the segment would be taken for an empty one below, losing
  // its nodes.
  if (len != 0 && node_size == 0) {
    throw HNSWError::storage("Invalid segment: node_size 0 for " + std::to_string(len) + " nodes");
  }
  // Touching mapped pages beyond the end of a file raises SIGBUS instead of returning an error, so
  // a shortage has to be caught before mapping.
  if (data_size != 0 && file_size < data_offset + data_size) {
    throw HNSWError::storage("File too small: " + std::to_string(file_size) + " bytes, need " +
                             std::to_string(data_offset + data_size) + " bytes (data_offset=" +
                             std::to_string(data_offset) + ", data_size=" +
                             std::to_string(data_size) + ")");
  }

  std::vector<uint8_t> auxiliary;
  if (version >= 2) {
    // Jumps over the node records without reading them; they are reached through the mapping
    // later.
    r.seek(data_offset + data_size);
    const auto aux_len = r.get<uint64_t>();
    if (aux_len > kMaxAuxiliaryBytes) {
      throw HNSWError::storage("Auxiliary data too large: " + std::to_string(aux_len) +
                               " bytes (max " + std::to_string(kMaxAuxiliaryBytes) + ")");
    }
    if (aux_len > file_size - r.position()) {
      throw HNSWError::storage("Segment file truncated: auxiliary data of " +
                               std::to_string(aux_len) + " bytes at offset " +
                               std::to_string(r.position()) + ", file has " +
                               std::to_string(file_size) + " bytes");
    }
    auxiliary.resize(static_cast<size_t>(aux_len));
    r.read(auxiliary.data(), auxiliary.size());
  }
  // The storage mode (byte 0 of the auxiliary data) decides how the node records are laid out:
  // mode 1 holds SQ8 codes, which only an L2 graph uses.
  const bool sq8 = !auxiliary.empty() && auxiliary[0] == 1;
  if (sq8 && metric != Metric::L2) {
    throw HNSWError::storage("Invalid segment: SQ8 storage with a metric other than L2");
  }

  std::optional<NodeStorage> storage;
  try {
    // mmap rejects a length of zero, so an empty segment gets newly constructed storage instead of
    // a mapped view.
    if (data_size == 0) {
      storage.emplace(dimensions, params.m, params.max_level, sq8);
    } else {
      // The keeper moves into the storage backing, which ties the mapping's lifetime to the
      // storage. The descriptor need not stay open, since a mapping survives its closing.
      auto [keeper, data] = map_region(fd.fd(), data_offset, data_size, path);
      const NodeLayout layout{node_size, neighbors_offset, vector_offset, metadata_offset};
      storage.emplace(NodeStorage::from_mapped(
          StorageBacking::mapped(std::move(keeper), data, static_cast<size_t>(data_size)), len,
          layout, dimensions, max_neighbors, params.max_level, sq8));
    }
  } catch (const std::runtime_error& e) {  // the "Invalid segment: ..." checks of the storage
    throw HNSWError::storage(e.what());
  } catch (const std::logic_error& e) {
    throw HNSWError::storage(std::string("Invalid segment: ") + e.what());
  }
  if (!auxiliary.empty()) {
    try {
      // This must happen before the storage is moved into the index below.
      storage->deserialize_auxiliary(auxiliary);
    } catch (const std::runtime_error& e) {
      throw HNSWError::storage(std::string("Failed to deserialize auxiliary data: ") + e.what());
    }
  }
  // Callers that do not need the identity pass null. On any failure above, the caller's value is
  // left untouched.
  if (identity) {
    *identity = FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }
  auto index = HNSWIndex::from_parts(std::move(*storage), entry_point, params, metric, params.seed);
  return std::make_shared<const FrozenSegment>(std::move(index), id);
}

}  // namespace segment_file

// Collects and encodes everything before opening the file, so an untrained segment or an oversized
// figure throws before anything is written.
void FrozenSegment::save(const std::filesystem::path& path) const {
  using namespace segment_file;
  const HNSWIndex& index = *index_;
  const NodeStorage& storage = index.storage();
  if (storage.is_sq8() && !storage.is_sq8_trained() && storage.len() != 0) {
    // Its vectors live only in the training buffer, which the file does not hold.
    throw HNSWError::storage("SQ8 segment of " + std::to_string(storage.len()) +
                             " nodes is not trained and cannot be saved");
  }
  const auto entry_point = index.entry_point();
  const std::vector<uint8_t> metric = encode_metric(index.distance_function());
  const std::vector<uint8_t> params = encode_params(index.params());
  const NodeLayout layout = storage.layout();
  // A silently truncated figure would produce a file with a valid checksum but wrong counts or
  // offsets, so overflow throws instead.
  auto u32 = [](size_t v) {
    if (v > UINT32_MAX) throw HNSWError::internal("segment figure " + std::to_string(v) +
                                                  " does not fit the file format");
    return static_cast<uint32_t>(v);
  };
  const std::array<uint32_t, 7> figures = {
      u32(storage.len()),           u32(layout.node_size),     u32(layout.neighbors_offset),
      u32(layout.vector_offset),    u32(layout.metadata_offset), u32(storage.dimensions()),
      u32(storage.max_neighbors())};
  const std::vector<uint8_t> auxiliary = storage.serialize_auxiliary();

  try {
    // The writes below must follow the order in which load() reads; a change to the order or width
    // of a field needs a new format version.
    file_io::write_file_atomically(path, [&](file_io::File& file) {
      ChecksummedWriter w(file);
      w.write(kMagic.data(), kMagic.size());
      const uint32_t version = kVersion;
      w.write(&version, sizeof version);
      const uint64_t id = id_;
      w.write(&id, sizeof id);
      const uint8_t flag = entry_point ? 1 : 0;
      w.write(&flag, 1);
      if (entry_point) w.write(&*entry_point, sizeof(uint32_t));
      const auto metric_len = static_cast<uint32_t>(metric.size());
      w.write(&metric_len, sizeof metric_len);
      w.write(metric.data(), metric.size());
      const auto params_len = static_cast<uint32_t>(params.size());
      w.write(&params_len, sizeof params_len);
      w.write(params.data(), params.size());
      w.write(figures.data(), sizeof figures);
      const std::array<uint8_t, kDataAlignment> zeros{};
      // The padding is at most 63 bytes, so the 64 zeros suffice. It uses the same function as
      // load(), which keeps both sides agreed on where the records start.
      w.write(zeros.data(), header_padding(metric.size(), params.size(), entry_point.has_value()));
      // load() looks for the auxiliary length at data offset + len x node_size, so this span must
      // cover exactly the stored nodes, without spare capacity.
      const auto nodes = storage.node_bytes();
      w.write(nodes.data(), nodes.size());
      const uint64_t aux_len = auxiliary.size();
      w.write(&aux_len, sizeof aux_len);
      w.write(auxiliary.data(), auxiliary.size());
      w.finish();
    });
  } catch (const StoreError& e) {
    throw HNSWError::io(e.what());
  }
}

std::shared_ptr<const FrozenSegment> FrozenSegment::load_mmap(const std::filesystem::path& path) {
  return segment_file::load(path, nullptr);
}

}  // namespace lorq::hnsw
