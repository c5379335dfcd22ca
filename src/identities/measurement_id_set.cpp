/*
 * Keeps measurement identifiers in a hash table with linear probing, and builds on it a bounded
 * memory of recent ones. Both reduce a digest to a short key before they insert or look up. Keys
 * are never removed one by one, which is why a search may stop at the first free slot.
 */
#include "identities/measurement_id_set.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace hygrowart {

namespace {
constexpr MeasurementIdSet::Key FREE_SLOT {0, 0};
} // namespace

MeasurementIdSet::Key MeasurementIdSet::key_of(const MeasurementId& id)
{
    Key key {};
    std::memcpy(key.data(), id.data(), sizeof key);
    return key;
}

// The mask needs a power of two: 1024 slots give 1023. An empty table has no valid slot, so
// callers rule it out first.
std::size_t MeasurementIdSet::slot_of(const Key& key) const
{
    // The digest is uniformly distributed already; its first word is a perfect hash.
    return static_cast<std::size_t>(key[0]) & (_slots.size() - 1);
}

void MeasurementIdSet::reserve(std::size_t count)
{
    // At most 70 % of the slots are used.
    const std::size_t wanted = std::bit_ceil(count + count / 2 + 16);
    if (wanted > _slots.size()) {
        grow(wanted);
    }
}

void MeasurementIdSet::grow(std::size_t minimum_slots)
{
    std::vector<Key> old = std::move(_slots);
    _slots.assign(std::bit_ceil(minimum_slots), FREE_SLOT);
    // The mask has changed, so each key is placed anew.
    for (const Key& key : old) {
        if (key != FREE_SLOT) {
            std::size_t slot = slot_of(key);
            while (_slots[slot] != FREE_SLOT) {
                slot = (slot + 1) & (_slots.size() - 1);
            }
            _slots[slot] = key;
        }
    }
}

bool MeasurementIdSet::insert_key(Key key)
{
    if (key == FREE_SLOT) {
        const bool added = !_has_zero_key;
        _has_zero_key = true;
        _size += added ? 1 : 0;
        return added;
    }
    // Growing before the search keeps free slots in the table, without which probing would never
    // end. With 1024 slots, the 717th key doubles it.
    if ((_size + 1) * 10 > _slots.size() * 7) {
        grow(_slots.empty() ? 1024 : _slots.size() * 2);
    }
    std::size_t slot = slot_of(key);
    while (_slots[slot] != FREE_SLOT) {
        if (_slots[slot] == key) {
            return false;
        }
        slot = (slot + 1) & (_slots.size() - 1);
    }
    _slots[slot] = key;
    ++_size;
    return true;
}

bool MeasurementIdSet::contains_key(const Key& key) const
{
    if (key == FREE_SLOT) {
        return _has_zero_key;
    }
    if (_slots.empty()) {
        return false;
    }
    std::size_t slot = slot_of(key);
    while (_slots[slot] != FREE_SLOT) {
        if (_slots[slot] == key) {
            return true;
        }
        slot = (slot + 1) & (_slots.size() - 1);
    }
    return false;
}

RecentMeasurementIds::RecentMeasurementIds(std::size_t generation_size)
    : _generation_size(std::max<std::size_t>(generation_size, 1))
{
    _newer.reserve(_generation_size);
}

bool RecentMeasurementIds::contains(const MeasurementId& id) const
{
    return _newer.contains(id) || _older.contains(id);
}

bool RecentMeasurementIds::insert_key(const MeasurementIdSet::Key& key)
{
    // Checking the older half first keeps the halves disjoint, so size() can add them.
    if (_older.contains_key(key) || !_newer.insert_key(key)) {
        return false;
    }
    if (_newer.size() >= _generation_size) {
        _older = std::move(_newer);
        // Moving copies the plain _size, so the emptied half must be reset.
        _newer = MeasurementIdSet();
        _newer.reserve(_generation_size);
    }
    return true;
}

} // namespace hygrowart
