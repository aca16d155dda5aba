// Insertion of one vector: level draw, greedy descent, linking with the neighbour heuristic and
// reverse links with pruning.
#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#include "distance/ops.h"
#include "vector/hnsw/heuristic.h"
#include "vector/hnsw/index/index.h"

namespace lorq::hnsw {

uint32_t HNSWIndex::insert(std::span<const float> vector) {
  if (vector.size() != dimensions())
    throw HNSWError::dimension_mismatch(dimensions(), vector.size());
  for (float x : vector) {
    if (!std::isfinite(x)) throw HNSWError::invalid_vector();
  }

  const uint32_t id = storage_.allocate_node();
  const uint8_t level = random_level();
  try {
    storage_.set_vector(id, vector);
  } catch (const std::runtime_error& e) {
    throw HNSWError::storage(e.what());
  }
  storage_.set_slot(id, id);
  storage_.set_level(id, level);
  if (level > 0) storage_.allocate_upper_levels(id, level);

  if (!entry_point_) {
    entry_point_ = id;
    return id;
  }

  QueryBuffersLease lease;
  QueryBuffers& buf = *lease;
  // Construction searches use the float vector against decoded codes in SQ8 storage, unless the
  // parameters ask for SQ8 distances.
  LayerQuery query{vector.data(), std::sqrt(norm_squared(vector.data(), vector.size()))};
  if (params_.use_quantized_construction) query = search_query(vector, buf);
  const uint32_t ep = *entry_point_;
  const size_t ep_level = storage_.level(ep);

  auto& entries = buf.entry_points;
  entries.assign(1, ep);
  for (size_t lc = ep_level; lc > level; --lc) {
    search_layer_dispatch(query, entries, 1, lc, buf);
    entries.clear();
    for (const auto& c : buf.results) entries.push_back(c.node_id);
  }

  for (size_t lc = level + 1; lc-- > 0;) {
    search_layer_dispatch(query, entries, params_.ef_construction, lc, buf);
    buf.found.clear();
    for (const auto& c : buf.results) buf.found.emplace_back(c.node_id, c.distance);
    link_level(id, lc, buf);
    entries.clear();
    for (const auto& [n, d] : buf.found) entries.push_back(n);
  }

  if (storage_.level(*entry_point_) < level) entry_point_ = id;
  return id;
}

void HNSWIndex::link_level(uint32_t id, size_t level, QueryBuffers& buf) {
  const size_t budget = params_.m_for_level(level);
  auto& chosen = buf.chosen;
  const size_t kept = select_neighbors_into(
      std::span<const NodeDistance>(buf.found), budget,
      [this](uint32_t a, uint32_t b) { return distance_between_cmp(a, b); }, chosen, buf.discarded,
      link_cache_.enabled() ? &buf.compared : nullptr);
  storage_.set_neighbors_at_level(id, level, chosen);
  if (link_cache_.enabled()) {
    if (link_cache_.wide()) {
      seed_link_cache(link_cache_.record<uint64_t>(id, level), buf, kept);
    } else {
      seed_link_cache(link_cache_.record<uint32_t>(id, level), buf, kept);
    }
  }

  auto& list = buf.list;
  for (uint32_t other : chosen) {
    const auto current = storage_.neighbors_at_level(other, level);
    if (std::find(current.begin(), current.end(), id) != current.end()) continue;
    if (current.size() < budget) {
      // Room left: appended at the next position, which the link cache's record (positions are
      // slots while a list only grows) already describes.
      list.assign(current.begin(), current.end());
      list.push_back(id);
      storage_.set_neighbors_at_level(other, level, list);
      continue;
    }
    if (link_cache_.enabled() && current.size() == budget) {
      if (link_cache_.wide()) {
        prune_with_cache<uint64_t>(other, level, id, current);
      } else {
        prune_with_cache<uint32_t>(other, level, id, current);
      }
      continue;
    }
    list.assign(current.begin(), current.end());
    list.push_back(id);
    list = select_neighbors_heuristic_for_node(list, budget, other);
    storage_.set_neighbors_at_level(other, level, list);
  }
}

template <typename Word>
void HNSWIndex::seed_link_cache(LinkCache::View<Word> rec, const QueryBuffers& buf, size_t kept) {
  // What the selection learnt: every chosen member's distance (the candidate's), and for the
  // members it judged, their relations to the selected neighbours they were compared with.
  // `chosen` holds the `kept` selected members, then those that filled up the list, each part in
  // candidate order, which is rank order; a walk over the candidates places each member.
  const auto& chosen = buf.chosen;
  const size_t n = chosen.size();
  *rec.selected = 0;
  *rec.pruned = 0;
  size_t next_kept = 0;
  size_t next_filled = kept;
  size_t ranked = 0;
  for (size_t j = 0; j < buf.found.size() && ranked < n; ++j) {
    const uint32_t candidate = buf.found[j].first;
    const size_t compared = buf.compared[j];
    size_t p;
    if (next_kept < kept && chosen[next_kept] == candidate) {
      p = next_kept++;
      rec.rows[p] = 0;
    } else if (next_filled < n && chosen[next_filled] == candidate) {
      // Kept out by the last neighbour it was compared with.
      p = next_filled++;
      rec.rows[p] = compared == 0 ? 0 : Word{1} << (compared - 1);
    } else {
      continue;
    }
    rec.known[p] = compared == 0 ? 0 : ~Word{0} >> (8 * sizeof(Word) - compared);
    rec.dist[p] = buf.found[j].second;
    rec.order[ranked++] = static_cast<uint8_t>(p);
  }
  *rec.measured = ranked == n ? (n == 8 * sizeof(Word) ? ~Word{0} : (Word{1} << n) - 1) : 0;
}

template <typename Word>
void HNSWIndex::prune_with_cache(uint32_t owner, size_t level, uint32_t id,
                                 std::span<const uint32_t> current) {
  constexpr size_t kMaxBudget = 64;
  const size_t budget = current.size();
  auto rec = link_cache_.record<Word>(owner, level);
  const Word all = budget == 8 * sizeof(Word) ? ~Word{0} : (Word{1} << budget) - 1;
  auto bit = [](size_t s) { return Word{1} << s; };

  // The member in each slot.
  uint32_t member[kMaxBudget];
  if (*rec.pruned) {
    size_t next_selected = 0;
    size_t next_other = static_cast<size_t>(std::popcount(*rec.selected));
    for (size_t r = 0; r < budget; ++r) {
      const uint8_t s = rec.order[r];
      const bool was_selected = (*rec.selected >> s) & 1;
      member[s] = current[was_selected ? next_selected : next_other];
      next_selected += was_selected;
      next_other += !was_selected;
    }
  } else {
    for (size_t s = 0; s < budget; ++s) member[s] = current[s];
  }

  // Rank keys: the unsigned order of packed candidates is the heuristic's candidate order. Slots
  // not measured yet get their distance now and join the order.
  uint64_t key[kMaxBudget];
  size_t measured_count = static_cast<size_t>(std::popcount(*rec.measured));
  for (size_t r = 0; r < measured_count; ++r) {
    const uint8_t s = rec.order[r];
    key[s] = pack_candidate(rec.dist[s], member[s]);
  }
  for (Word fresh = all & ~*rec.measured; fresh != 0; fresh &= fresh - 1) {
    const auto u = static_cast<uint8_t>(std::countr_zero(fresh));
    rec.dist[u] = distance_between_cmp(owner, member[u]);
    rec.known[u] = 0;
    rec.rows[u] = 0;
    key[u] = pack_candidate(rec.dist[u], member[u]);
    size_t rank = measured_count;
    while (rank > 0 && key[rec.order[rank - 1]] > key[u]) {
      rec.order[rank] = rec.order[rank - 1];
      --rank;
    }
    rec.order[rank] = u;
    ++measured_count;
  }
  *rec.measured = all;

  // The new member's rank; its relations are measured as the heuristic asks for them.
  const float d_x = distance_between_cmp(owner, id);
  const uint64_t key_x = pack_candidate(d_x, id);
  size_t x_rank = 0;
  while (x_rank < budget && key[rec.order[x_rank]] < key_x) ++x_rank;
  Word x_known = 0;      // nearer members measured against the new one
  Word x_row = 0;        // ... and those among them that keep it out
  Word x_dom_known = 0;  // farther members measured against the new one
  Word x_dom = 0;        // ... and those among them it keeps out

  // The heuristic over budget + 1 candidates in rank order, each judged against the selected
  // nearer candidates: first from what is known, then measuring the unknown relations until one
  // keeps it out. Exactly one candidate is left out: the last one not selected (those not
  // selected fill up the list in order).
  //
  // A pruned list's stored selection is the heuristic's selection over its members (the member
  // left out last time was not selected, so it swayed nobody), and a candidate's fate depends only
  // on nearer candidates. So the members nearer than the new one keep theirs, and when the new one
  // is not selected, everyone does.
  constexpr size_t kNew = kMaxBudget;  // stands for the new member
  const bool was_pruned = *rec.pruned != 0;
  Word nearer = 0;
  for (size_t r = 0; r < x_rank; ++r) nearer |= bit(rec.order[r]);
  Word selected = 0;
  bool x_selected = false;
  size_t selected_count = 0;
  size_t dropped = kNew;
  size_t first_rank = 0;
  if (was_pruned) {
    selected = *rec.selected & nearer;
    selected_count = static_cast<size_t>(std::popcount(selected));
    for (size_t r = x_rank; r-- > 0;) {
      if (!(selected & bit(rec.order[r]))) {
        dropped = rec.order[r];
        break;
      }
    }
    first_rank = x_rank;
  }
  for (size_t r = first_rank; r <= budget; ++r) {
    const size_t c = r < x_rank ? rec.order[r] : r == x_rank ? kNew : rec.order[r - 1];
    bool kept_out = false;
    if (selected_count >= budget) {
      kept_out = true;
    } else if (c == kNew) {
      for (Word rest = selected; rest != 0 && !kept_out; rest &= rest - 1) {
        const auto s = static_cast<size_t>(std::countr_zero(rest));
        x_known |= bit(s);
        if (distance_between_cmp(id, member[s]) < d_x) {
          x_row |= bit(s);
          kept_out = true;
        }
      }
    } else {
      kept_out = (rec.rows[c] & selected) != 0;
      for (Word rest = selected & ~rec.known[c]; rest != 0 && !kept_out; rest &= rest - 1) {
        const auto s = static_cast<size_t>(std::countr_zero(rest));
        rec.known[c] |= bit(s);
        if (distance_between_cmp(member[c], member[s]) < rec.dist[c]) {
          rec.rows[c] |= bit(s);
          kept_out = true;
        }
      }
      if (!kept_out && x_selected) {
        x_dom_known |= bit(c);
        if (distance_between_cmp(member[c], id) < rec.dist[c]) {
          x_dom |= bit(c);
          kept_out = true;
        }
      }
    }
    if (kept_out && c == kNew && was_pruned) {
      selected |= *rec.selected & ~nearer;
      dropped = kNew;
      for (size_t r2 = budget; r2 > x_rank; --r2) {
        if (!(selected & bit(rec.order[r2 - 1]))) {
          dropped = rec.order[r2 - 1];
          break;
        }
      }
      break;
    }
    if (kept_out) {
      dropped = c;
    } else if (c == kNew) {
      x_selected = true;
      ++selected_count;
    } else {
      selected |= bit(c);
      ++selected_count;
    }
  }

  if (dropped != kNew) {
    // The new member takes the dropped member's slot, at its own rank, with what was measured.
    const auto q = static_cast<uint8_t>(dropped);
    uint8_t order[kMaxBudget];
    size_t n = 0;
    for (size_t r = 0; r <= budget; ++r) {
      const size_t c = r < x_rank ? rec.order[r] : r == x_rank ? kNew : rec.order[r - 1];
      if (c == q) continue;
      order[n++] = c == kNew ? q : static_cast<uint8_t>(c);
    }
    std::copy(order, order + budget, rec.order);
    for (size_t s = 0; s < budget; ++s) {
      const Word as_q = (x_dom_known & bit(s)) ? bit(q) : Word{0};
      rec.known[s] = (rec.known[s] & ~bit(q)) | as_q;
      rec.rows[s] = (rec.rows[s] & ~bit(q)) | (as_q & ((x_dom & bit(s)) ? ~Word{0} : Word{0}));
    }
    rec.known[q] = x_known & ~bit(q);
    rec.rows[q] = x_row & ~bit(q);
    rec.dist[q] = d_x;
    member[q] = id;
    if (x_selected) selected |= bit(q);
  }
  *rec.selected = selected;
  *rec.pruned = 1;

  // The list: selected members in rank order, then the others in rank order.
  uint32_t out[kMaxBudget];
  size_t next_selected = 0;
  size_t next_other = static_cast<size_t>(std::popcount(selected));
  for (size_t r = 0; r < budget; ++r) {
    const uint8_t s = rec.order[r];
    const bool is_selected = (selected >> s) & 1;
    out[is_selected ? next_selected : next_other] = member[s];
    next_selected += is_selected;
    next_other += !is_selected;
  }
  storage_.set_neighbors_at_level(owner, level, std::span<const uint32_t>(out, budget));
}

}  // namespace lorq::hnsw
