#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace korvale::view {

// The seeded hash an IdTable files `id` under. The seed is random per process, as ids come over
// the air: a sender cannot pick colliding ids ahead.
std::uint64_t idHash(std::string_view id);

// Entries by their `id` member, kept in the order first seen and found through an open-addressing
// index of their ids' hashes: a lookup reads one 8-byte slot and the entry it names, with no node
// to chase and no key built.
template <typename Entry>
class IdTable {
 public:
  Entry* find(std::string_view id) { return find(id, idHash(id)); }
  Entry* find(std::string_view id, std::uint64_t hash) {
    if (slots_.empty()) return nullptr;
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot slot = slots_[i];
      if (slot.index == 0) return nullptr;
      if (slot.tag == tag && entries_[slot.index - 1].id == id) return &entries_[slot.index - 1];
    }
  }
  // Asks for the index slot of `hash` (step 0) or for the entry it names (step 1), each read
  // by the step after it, which a caller takes a line of input later. Changes nothing.
  void prefetch(std::uint64_t hash, int step) const {
    if (slots_.empty()) return;
    if (step == 0) return __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
    if (const Entry* e = peek(hash)) {
      const char* at = reinterpret_cast<const char*>(e);
      for (std::size_t off = 0; off < sizeof(Entry); off += 64) __builtin_prefetch(at + off);
    }
  }
  // A hint for prefetching: the first entry filed under the tag of `hash`, without comparing ids.
  const Entry* peek(std::uint64_t hash) const {
    if (slots_.empty()) return nullptr;
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i].index != 0 && slots_[i].tag != tag) i = (i + 1) & mask;
    return slots_[i].index == 0 ? nullptr : &entries_[slots_[i].index - 1];
  }
  // Adds `entry`, whose id the table must not hold yet.
  Entry& insert(Entry&& entry) {
    if (2 * (entries_.size() + 1) > slots_.size())
      reindex(std::max<std::size_t>(16, 2 * slots_.size()));
    entries_.push_back(std::move(entry));
    place(idHash(entries_.back().id), static_cast<std::uint32_t>(entries_.size()));
    return entries_.back();
  }
  // Removes the entries `drop` picks; the rest keep their order.
  template <typename Drop>
  void eraseIf(Drop drop) {
    if (std::erase_if(entries_, drop) > 0) reindex(slots_.size());
  }
  std::size_t size() const { return entries_.size(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  struct Slot {
    std::uint32_t tag = 0;    // the hash's high half
    std::uint32_t index = 0;  // 1 + the entry's place in entries_, 0 when free
  };
  void reindex(std::size_t slots) {
    slots_.assign(slots, Slot{});
    for (std::size_t i = 0; i < entries_.size(); ++i)
      place(idHash(entries_[i].id), static_cast<std::uint32_t>(i + 1));
  }
  void place(std::uint64_t hash, std::uint32_t index) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i].index != 0) i = (i + 1) & mask;
    slots_[i] = {static_cast<std::uint32_t>(hash >> 32), index};
  }

  std::vector<Entry> entries_;
  std::vector<Slot> slots_;  // a power of two of them, at most half in use
};

}  // namespace korvale::view
