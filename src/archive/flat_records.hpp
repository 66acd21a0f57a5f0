#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

// What the flat records of the reader and of the extraction are made of: pieces of one text that
// holds many names, and open hash tables of indices, with no node of their own for each entry.
namespace archive::zip {

/// No index: an empty slot, a missing entry.
constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

/// A piece of a text that holds many: where it starts and its length.
struct Text {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};

/// Entries known by a key in their folder (the extraction's: the name under which the file system
/// compares them; the reader's: a member's decoded name, all in folder 0): an open hash table of
/// their indices, with no node of its own for each. `EntryOf` gives what entry `index` is: the
/// folder it stands in and its key there.
template <class EntryOf>
class EntryTable {
  public:
    /// A table with room for `expected` entries before it grows.
    explicit EntryTable(EntryOf entryOf, std::size_t expected = 0)
        : entryOf_(std::move(entryOf)), slots_(slotsFor(expected), none) {}

    // The slot of the entry keyed `key` in `folder`: its index, or none when it is missing, where
    // it goes in by insert().
    std::uint32_t& find(std::uint32_t folder, std::string_view key) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = hash(folder, key) & mask;
        while (slots_[at] != none && entryOf_(slots_[at]) != std::make_pair(folder, key)) {
            at = (at + 1) & mask;
        }
        return slots_[at];
    }

    // Puts `index` into `slot`, an empty one that find() gave.
    void insert(std::uint32_t& slot, std::uint32_t index) {
        slot = index;
        if (++count_ * 2 <= slots_.size()) return;
        std::vector<std::uint32_t> old(slots_.size() * 2, none);
        old.swap(slots_);
        for (const std::uint32_t kept : old) {
            if (kept == none) continue;
            const auto [folder, key] = entryOf_(kept);
            find(folder, key) = kept;
        }
    }

  private:
    // A power of two, at least twice the entries.
    static std::size_t slotsFor(std::size_t expected) {
        std::size_t slots = 64;
        while (slots < expected * 2) slots *= 2;
        return slots;
    }

    static std::size_t hash(std::uint32_t folder, std::string_view key) {
        return std::hash<std::string_view>()(key) ^ (std::size_t{folder} * 0x9E3779B97F4A7C15u);
    }

    EntryOf entryOf_;
    std::vector<std::uint32_t> slots_;
    std::size_t count_ = 0;
};

}  // namespace archive::zip
