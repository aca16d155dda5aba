// Databases written by the earlier file format (database file 1.0 without checksummed header or
// file list, a flat raw vector file, a log without file header) open with all their records and
// are converted by their first save.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "storage/wal_payload.h"
#include "util/crc.h"
#include "vector/store/store.h"

namespace lorq {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

void write_bytes(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

template <typename T>
void put(Bytes& out, T value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

std::vector<float> vec(int i) { return {float(i), 1.0f, float(i * 2), -1.0f}; }

TEST(LegacyFormat, DatabaseOfTheEarlierFormatOpensAndIsConvertedByItsFirstSave) {
  const fs::path dir = fs::temp_directory_path() / ("lorq_legacy_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "db").string();

  // Database file 1.0: header page without checksum, manifest at 8192 without the file list.
  LorqHeader header;
  header.version_minor = 0;
  header.dimensions = 4;
  LorqManifest manifest;
  manifest.id_to_index = {{"a", 0}, {"b", 1}};
  manifest.index_to_id = {{0, "a"}, {1, "b"}};
  manifest.max_node_id = 1;
  manifest.metadata = {{0, R"({"k":1})"}};
  manifest.config = {{"count", 2},      {"dimensions", 4},          {"hnsw_m", 16},
                     {"hnsw_ef_construction", 100}, {"hnsw_ef_search", 100}, {"metric", 0},
                     {"manifest_wal_epoch", 0},     {"vec_file", 1}};
  const Bytes encoded = manifest.encode();
  Bytes file(8192, 0);
  const auto page = header.encode();
  std::copy(page.begin(), page.end(), file.begin());
  put<uint32_t>(file, static_cast<uint32_t>(encoded.size()));
  put<uint32_t>(file, crc32_ieee(encoded));
  file.insert(file.end(), encoded.begin(), encoded.end());
  LorqFooter footer;
  footer.manifest_offset = 8192;
  footer.total_len = file.size();
  const auto fb = footer.encode();
  file.insert(file.end(), fb.begin(), fb.end());
  write_bytes(dir / "db.lorq", file);

  // Raw vectors: a flat file of both rows.
  Bytes vecs;
  for (int i : {0, 1}) {
    for (float x : vec(i)) put<float>(vecs, x);
  }
  write_bytes(dir / "db.vecs", vecs);

  // The log: 20-byte entry headers, epoch 0 in its metadata file.
  const auto payload = encode_wal_insert("c", vec(2), R"({"k":3})");
  Bytes log;
  put<uint8_t>(log, 1);
  log.insert(log.end(), 3, 0);
  put<uint64_t>(log, 0);
  put<uint32_t>(log, static_cast<uint32_t>(payload.size()));
  put<uint32_t>(log, crc32_ieee(payload));
  log.insert(log.end(), payload.begin(), payload.end());
  write_bytes(dir / "db.wal", log);
  write_bytes(dir / "db.wal.meta", Bytes(32, 0));

  auto check = [&](const VectorStore& store) {
    ASSERT_EQ(store.len(), 3u);
    EXPECT_EQ(store.get("a")->first, vec(0));
    EXPECT_EQ(store.get("a")->second, (Json{{"k", 1}}));
    EXPECT_EQ(store.get("b")->first, vec(1));
    EXPECT_EQ(store.get("c")->first, vec(2));
    EXPECT_EQ(store.get("c")->second, (Json{{"k", 3}}));
  };
  {
    VectorStore store = VectorStore::open(path);
    check(store);
    store.flush();
  }
  EXPECT_FALSE(fs::exists(dir / "db.vecs"));
  EXPECT_FALSE(fs::exists(dir / "db.wal.meta"));
  EXPECT_EQ(LorqPaths::resolve(path).vecs_files().size(), 1u);
  {
    const VectorStore store = VectorStore::open(path);
    check(store);
    EXPECT_EQ(store.storage()->header().version_minor, LorqHeader::kVersionMinor);
    EXPECT_FALSE(store.storage()->is_legacy());
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace lorq
