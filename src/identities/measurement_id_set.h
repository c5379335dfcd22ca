#pragma once

// The set of measurement identifiers the program has seen: millions of entries for years of
// journal, so an open-addressing table of the identifiers' first 16 bytes (a collision of two
// different measurements there is as unlikely as one of the whole digest in any real journal).

#include "identities/journal_row.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace hygrowart {

class MeasurementIdSet {
public:
    using Key = std::array<std::uint64_t, 2>;

    static Key key_of(const MeasurementId& id);

    // Returns false when the identifier was already present.
    bool insert(const MeasurementId& id) { return insert_key(key_of(id)); }
    bool insert_key(Key key);
    bool contains(const MeasurementId& id) const { return contains_key(key_of(id)); }
    bool contains_key(const Key& key) const;
    std::size_t size() const { return _size; }
    void reserve(std::size_t count);

private:
    std::size_t slot_of(const Key& key) const;
    void grow(std::size_t minimum_slots);

    std::vector<Key> _slots; // {0, 0} marks a free slot
    std::size_t _size = 0;
    bool _has_zero_key = false; // the one key that looks like a free slot
};

// The identifiers of the most recent arrivals, for recognising a batch delivered again without
// holding every identifier of years: at least the last `generation_size` inserted are kept, at
// most twice as many. When the newer half is full, the older half is forgotten and the newer one
// takes its place, so memory stays bounded however long the program runs.
class RecentMeasurementIds {
public:
    explicit RecentMeasurementIds(std::size_t generation_size = std::size_t {1} << 17);

    bool contains(const MeasurementId& id) const;
    // Returns false when the identifier was already present.
    bool insert(const MeasurementId& id) { return insert_key(MeasurementIdSet::key_of(id)); }
    bool insert_key(const MeasurementIdSet::Key& key);
    std::size_t size() const { return _newer.size() + _older.size(); }
    std::size_t generation_size() const { return _generation_size; }

private:
    std::size_t _generation_size;
    MeasurementIdSet _newer;
    MeasurementIdSet _older;
};

} // namespace hygrowart
