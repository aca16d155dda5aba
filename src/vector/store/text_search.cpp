// Text search of VectorStore: the text index's life with the store, keyword search and hybrid
// search fused by rank.
#include <algorithm>
#include <filesystem>
#include <string>

#include "text/fusion.h"
#include "text/text_index.h"
#include "util/error.h"
#include "vector/store/store.h"

namespace lorq {
namespace {

constexpr const char* kTextSearchOff = "Text search not enabled. Call enable_text_search() first.";

uint64_t budget_of(const std::optional<TextSearchConfig>& given,
                   const std::optional<TextSearchConfig>& configured) {
  if (given) return given->writer_buffer_mb;
  if (configured) return configured->writer_buffer_mb;
  return text::kDefaultWriterBufferMb;
}

}  // namespace

void VectorStore::enable_text_search(std::optional<TextSearchConfig> config) {
  if (text_index_) return;
  const uint64_t budget = budget_of(config, text_search_config_);
  text_index_ = storage_ ? text::TextIndex::open(storage_->paths().text.string(), budget)
                         : text::TextIndex::open_in_memory(budget);
}

uint32_t VectorStore::set_with_text(const std::string& id, std::span<const float> vector,
                                    const std::string& text, std::optional<Json> metadata) {
  if (!text_index_) throw StoreError(kTextSearchOff);
  RecordWrite write;
  write.text = &text;
  return set_record(id, vector, std::move(metadata), write);
}

void VectorStore::commit_text_index() {
  if (text_index_) text_index_->commit();
}

void VectorStore::publish_text_index() {
  if (text_index_) text_index_->publish();
}

void VectorStore::open_text_index(const std::optional<TextSearchConfig>& config) {
  const bool replayed_text = std::any_of(replayed_text_.begin(), replayed_text_.end(),
                                         [](const auto& op) { return op.second.has_value(); });
  std::error_code ec;
  const bool on_disk = storage_ && std::filesystem::exists(storage_->paths().text, ec);
  if (on_disk || config || replayed_text) enable_text_search(config);
  if (text_index_) {
    // Texts of writes the log holds but the index may not have committed: applied again (an
    // ID's latest text wins, as it did before the crash).
    for (auto& [id, text] : replayed_text_) {
      if (text) {
        text_index_->index_document(id, std::move(*text));
      } else {
        text_index_->delete_document(id);
      }
    }
  }
  replayed_text_.clear();
  replayed_text_.shrink_to_fit();
}

std::vector<ScoredResult> VectorStore::search_text(std::string_view query, size_t k) const {
  if (!text_index_) throw StoreError(kTextSearchOff);
  std::vector<ScoredResult> out;
  for (auto& hit : text_index_->search(query, k)) {
    const auto rec = records_.get(hit.id);
    if (!rec) continue;  // deleted since the last flush
    const MetadataPtr& meta = *rec->metadata;
    out.push_back({std::move(hit.id), hit.score, is_empty_metadata(meta) ? nullptr : meta,
                   std::nullopt, std::nullopt});
  }
  return out;
}

std::vector<ScoredResult> VectorStore::search_hybrid(std::span<const float> query,
                                                     std::string_view text, size_t k,
                                                     const HybridOptions& options) const {
  if (query.size() != records_.dimensions()) {
    throw StoreError("Query vector dimension " + std::to_string(query.size()) +
                     " does not match store dimension " + std::to_string(records_.dimensions()));
  }
  if (!text_index_) throw StoreError(kTextSearchOff);
  if (k == 0) throw StoreError("Invalid search parameters: k=0. Requirement: k > 0");

  // Each side is over-fetched so that fusion has material beyond the top k of either; with a
  // filter more, because the text side is filtered only after retrieval.
  const MetadataFilter* filter = options.filter;
  const size_t fetch = filter ? 4 * k : 2 * k;
  SearchOptions vector_options;
  vector_options.ef = std::max(settings_.ef_search, fetch);
  vector_options.filter = filter;
  std::vector<RankedHit> vector_hits;
  if (!records_.is_empty()) {
    for (auto& hit : search_with_options(query, fetch, vector_options)) {
      vector_hits.emplace_back(std::move(hit.id), hit.distance);
    }
  }
  std::vector<RankedHit> text_hits;
  for (auto& hit : text_index_->search(text, fetch)) {
    // Only records that exist; with a filter, only those whose metadata passes it (a record
    // without metadata never does on this side).
    const auto rec = records_.get(hit.id);
    if (!rec) continue;
    if (filter) {
      const MetadataPtr& meta = *rec->metadata;
      if (!meta || !filter->matches(*meta)) continue;
    }
    text_hits.emplace_back(std::move(hit.id), hit.score);
  }

  std::vector<ScoredResult> out;
  for (auto& fused : weighted_reciprocal_rank_fusion_with_subscores(vector_hits, text_hits, k,
                                                                    options.rrf_k, options.alpha)) {
    const auto rec = records_.get(fused.id);
    const MetadataPtr meta = rec ? *rec->metadata : nullptr;
    out.push_back({std::move(fused.id), fused.score, is_empty_metadata(meta) ? nullptr : meta,
                   fused.keyword_score, fused.semantic_score});
  }
  return out;
}

}  // namespace lorq
