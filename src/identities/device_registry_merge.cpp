// Merging in the device registry: name periods within one identity, time-related groups of
// identities, the automatic linking of adjacent periods of the same name, and undoing a link.

#include "identities/device_registry.h"

#include "identities/device_registry_internal.h"

#include <QUuid>

#include <algorithm>
#include <unordered_map>

namespace hygrowart {

using json = nlohmann::ordered_json;
using namespace registry_detail;

namespace {

// The first two texts serve both merge_name_periods and merge_time_related; the overlap text
// belongs to merge_time_related alone.
constexpr const char* BLANK_COMMON_NAME = "Der gemeinsame Gerätename darf nicht leer sein.";
constexpr const char* TOO_FEW_PERIODS = "Bitte mindestens zwei unterschiedliche Namenszeiträume markieren.";
constexpr const char* PERIODS_OVERLAP = "Die markierten Zeiträume überlappen sich. Zusammengeführt werden nur "
                                        "aufeinanderfolgende Geräteverwendungen.";

} // namespace

// Replaces a run of neighbouring name events by its first one under the new name and records the
// replaced events in "merged_name_periods". Every check comes before the first write, so a refusal
// leaves the identity as it was.
NamePeriodMerge DeviceRegistry::merge_name_periods(
    std::string_view identity_id, const std::vector<Moment>& starts, std::string_view new_name)
{
    const UndoUnsaved undo(*this);
    const std::string name = trimmed(new_name);
    if (name.empty()) {
        throw RegistryValueError(BLANK_COMMON_NAME);
    }
    std::lock_guard guard(_lock);
    LazyNow now(_clock);
    std::set<std::string> wanted;
    for (const Moment& start : starts) {
        // Starts are compared as normalised text, so the same start given twice counts once and
        // does not reach the minimum of two. The shared LazyNow gives all starts without a
        // readable time the same text.
        wanted.insert(timestamp_with(start, now));
    }
    if (wanted.size() < 2) {
        throw RegistryValueError(TOO_FEW_PERIODS);
    }
    const auto index = _index_of(identity_id);
    if (!index) {
        throw RegistryNotFoundError("Gerät nicht gefunden: " + std::string(identity_id));
    }

    const json& stored = _identities[*index]->object;
    std::vector<json> events;
    if (const auto found = stored.find("name_events"); found != stored.end() && found->is_array()) {
        for (const json& event : *found) {
            // Entries that are not objects are left out here and therefore also out of the
            // rewritten list.
            if (event.is_object()) {
                events.push_back(event);
            }
        }
    }
    // The neighbour check and the erase below rely on this order by "from" text; events with equal
    // texts keep their file order.
    std::stable_sort(events.begin(), events.end(),
        [](const json& a, const json& b) { return text_at(a, "from") < text_at(b, "from"); });
    std::vector<std::size_t> positions;
    for (std::size_t position = 0; position < events.size(); ++position) {
        if (wanted.contains(timestamp_with(Moment(text_at(events[position], "from")), now))) {
            positions.push_back(position);
        }
    }
    // A start that matches no event leaves the positions short: three starts with two matching
    // events are refused.
    if (positions.size() != wanted.size()) {
        throw RegistryValueError("Mindestens ein markierter Namenszeitraum wurde nicht gefunden.");
    }
    // Positions are ascending, so a run without a hole is the first position plus k: 1, 2, 3
    // passes, while 0, 2 fails because 2 is not 0 + 1.
    for (std::size_t k = 1; k < positions.size(); ++k) {
        if (positions[k] != positions[0] + k) {
            throw RegistryValueError(
                "Innerhalb eines Geräts können nur direkt aufeinanderfolgende Namenszeiträume verbunden werden.");
        }
    }

    const auto first = events.begin() + static_cast<std::ptrdiff_t>(positions.front());
    const auto past_last = events.begin() + static_cast<std::ptrdiff_t>(positions.back() + 1);
    // Copied before the rename below, so that the audit entry keeps the old names.
    json originals = json(std::vector<json>(first, past_last));
    (*first)["name"] = name;
    // The first event keeps its "from", so the merged period starts where the run started and
    // lasts until the next remaining event. With events 0 to 3 and positions 1 and 2, events 0, 1
    // and 3 remain.
    events.erase(first + 1, past_last);

    // Stored objects are shared with identities already handed out, so the change is made on a
    // copy.
    json changed = stored;
    changed["name_events"] = json(events);
    json audit = json::object();
    audit["merged_at"] = timestamp_with(Moment(), now);
    audit["name"] = name;
    audit["original_events"] = std::move(originals);
    // A missing key appears here as null and becomes an empty list, as does any other value that
    // is not a list; entries of earlier merges stay. Adding another key to the object while this
    // reference is in use could invalidate it, since ordered_json keeps its members in a vector.
    json& history = changed["merged_name_periods"];
    if (!history.is_array()) {
        history = json::array();
    }
    history.push_back(std::move(audit));
    _replace(*index, std::move(changed));
    _save();
    return NamePeriodMerge {std::string(identity_id), name, static_cast<int>(positions.size())};
}

// Puts the selected identities, and all members of the groups they already belong to, under one
// group id and name, provided no two neighbours in time overlap. Ids that are not in the registry
// are ignored; only fewer than two found identities are refused.
GroupMerge DeviceRegistry::merge_time_related(const std::vector<std::string>& identity_ids, std::string_view group_name)
{
    const UndoUnsaved undo(*this);
    const std::string name = trimmed(group_name);
    if (name.empty()) {
        throw RegistryValueError(BLANK_COMMON_NAME);
    }
    std::lock_guard guard(_lock);
    const std::set<std::string_view> wanted(identity_ids.begin(), identity_ids.end());
    std::vector<std::size_t> selected;
    std::set<std::string> groups;
    for (std::size_t index = 0; index < _identities.size(); ++index) {
        if (wanted.contains(_identities[index]->id)) {
            selected.push_back(index);
            if (!_identities[index]->group_id.empty()) {
                groups.insert(_identities[index]->group_id);
            }
        }
    }
    if (selected.size() < 2) {
        throw RegistryValueError(TOO_FEW_PERIODS);
    }

    // The groups the selection already belongs to come along whole.
    std::vector<std::size_t> members;
    for (std::size_t index = 0; index < _identities.size(); ++index) {
        // The binary search works because selected was filled in ascending order. The groups set
        // never holds an empty id, so ungrouped identities outside the selection stay out.
        // Selecting A from a group A, C together with an ungrouped B gives A, B and C.
        if (std::binary_search(selected.begin(), selected.end(), index)
            || groups.contains(_identities[index]->group_id)) {
            members.push_back(index);
        }
    }
    LazyNow now(_clock);
    const auto from_of = [&](std::size_t index) {
        const auto& instant = _identities[index]->from_instant;
        return instant ? *instant : now();
    };
    std::stable_sort(
        members.begin(), members.end(), [&](std::size_t a, std::size_t b) { return from_of(a) < from_of(b); });
    // Only the last member may be open, as it has no successor to run into. An end equal to the
    // next start is accepted, because periods exclude their end: 10:00 followed by 10:00 passes.
    // Gaps of any length are allowed.
    for (std::size_t k = 0; k + 1 < members.size(); ++k) {
        const auto& earlier = *_identities[members[k]];
        if (earlier.open || (earlier.to_instant ? *earlier.to_instant : now()) > from_of(members[k + 1])) {
            throw RegistryValueError(PERIODS_OVERLAP);
        }
    }

    // The first selected identity in registry order that has a group lends its id; members of
    // other groups move over to it.
    std::string group_id;
    for (const std::size_t index : selected) {
        if (!_identities[index]->group_id.empty()) {
            group_id = _identities[index]->group_id;
            break;
        }
    }
    if (group_id.empty()) {
        group_id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    }

    bool changed_any = false;
    for (const std::size_t index : members) {
        json changed = _identities[index]->object;
        changed["group_id"] = group_id;
        changed["group_name"] = name;
        // Linking by request lifts the mark that unmerge sets, so automatic linking considers
        // these identities again.
        changed.erase("auto_merge_disabled");
        // Repeating a merge with the same name changes no object and so writes no file.
        if (changed != _identities[index]->object) {
            _replace(index, std::move(changed));
            changed_any = true;
        }
    }
    if (changed_any) {
        _save();
    }
    return GroupMerge {group_id, name, static_cast<int>(members.size())};
}

// Links one pair per round until no untried pair is left, and returns the number of successful
// links, not of identities. No address set means all addresses, while an empty set means none.
int DeviceRegistry::auto_merge_adjacent_same_name(const std::optional<std::set<std::string>>& addresses)
{
    const UndoUnsaved undo(*this);
    std::optional<std::set<std::string>> wanted_addresses;
    if (addresses) {
        wanted_addresses.emplace();
        for (const std::string& address : *addresses) {
            wanted_addresses->insert(upper_address(address));
        }
    }
    // Every pair is tried once at most: a pair whose groups overlap as a whole is refused by
    // merge_time_related and must not be tried forever.
    std::set<std::pair<std::string, std::string>> tried;
    int merges = 0;
    // The candidates are gathered anew each round, because a merge replaces stored values and may
    // change the groups of more identities than the pair.
    while (true) {
        std::optional<std::pair<std::string, std::string>> pair;
        std::string name;
        {
            std::unique_lock guard(_lock);
            LazyNow now(_clock);
            std::vector<DeviceIdentity> candidates;
            for (const auto& data : _identities) {
                if (!data->auto_merge_disabled && (!wanted_addresses || wanted_addresses->contains(data->address))) {
                    candidates.push_back(DeviceIdentity(data));
                }
            }
            const auto from_of = [&now](const DeviceIdentity& identity) {
                const auto& instant = identity._data->from_instant;
                return instant ? *instant : now();
            };
            std::stable_sort(candidates.begin(), candidates.end(),
                [&](const DeviceIdentity& a, const DeviceIdentity& b) { return from_of(a) < from_of(b); });
            std::unordered_map<const void*, std::string> first_names;
            for (const DeviceIdentity& identity : candidates) {
                // The right side of a pair is matched by its first name, folded once per
                // candidate; the left side is asked for with false below.
                first_names[identity._data.get()] = case_folded(_period_name(identity, true));
            }
            for (const DeviceIdentity& left : candidates) {
                if (pair) {
                    break;
                }
                if (left.is_open()) {
                    continue;
                }
                const std::string left_name = _period_name(left, false);
                // Without this, two nameless periods would count as having the same name.
                if (left_name.empty()) {
                    continue;
                }
                const std::string left_folded = case_folded(left_name);
                const Timestamp left_end = left._data->to_instant ? *left._data->to_instant : now();
                for (const DeviceIdentity& right : candidates) {
                    if (right._data == left._data) {
                        continue;
                    }
                    // One second of difference either way still counts as adjacent: after an end
                    // at 10:00:00, a start at 10:00:01 qualifies and one at 10:00:02 does not.
                    const auto gap = from_of(right) - left_end;
                    if (gap > std::chrono::seconds(1) || gap < -std::chrono::seconds(1)) {
                        continue;
                    }
                    // Two ungrouped identities both have an empty group id, so in_group() must
                    // hold before equal ids mean that they are already linked.
                    if (first_names[right._data.get()] != left_folded
                        || (left.in_group() && left.group_id() == right.group_id())
                        || tried.contains({left.id(), right.id()})) {
                        continue;
                    }
                    pair.emplace(left.id(), right.id());
                    // The left name in its own spelling, not the folded one, becomes the name of
                    // the whole group.
                    name = left_name;
                    break;
                }
            }
        }
        if (!pair) {
            break;
        }
        // Noted before the attempt, so that a refused pair counts as tried too.
        tried.insert(*pair);
        try {
            // Only refusals are caught below; a RegistryFileError leaves the loop and reaches the
            // caller.
            merge_time_related({pair->first, pair->second}, name);
            ++merges;
        } catch (const RegistryValueError&) {
            // Overlapping groups stay apart; the other pairs are still worth linking.
        }
    }
    return merges;
}

// Takes just the named identities out of their groups; the other members keep theirs. Unknown and
// ungrouped ids are skipped and not counted.
int DeviceRegistry::unmerge(const std::vector<std::string>& identity_ids)
{
    const UndoUnsaved undo(*this);
    std::lock_guard guard(_lock);
    const std::set<std::string_view> wanted(identity_ids.begin(), identity_ids.end());
    int count = 0;
    for (std::size_t index = 0; index < _identities.size(); ++index) {
        const auto& data = *_identities[index];
        if (!wanted.contains(data.id) || data.group_id.empty()) {
            continue;
        }
        json changed = data.object;
        changed.erase("group_id");
        changed.erase("group_name");
        // Without this mark the next automatic run could link the same adjacent periods again.
        changed["auto_merge_disabled"] = true;
        // data refers to the value being replaced here, so it must not be read after this call.
        _replace(index, std::move(changed));
        ++count;
    }
    if (count > 0) {
        _save();
    }
    return count;
}

// The group name takes precedence over the record's own name, and records with neither share one
// line with an empty name.
std::vector<CompactedRecord> compact_period_records(std::span<const PeriodRecord> records)
{
    std::vector<CompactedRecord> lines;
    std::vector<std::string> keys;
    std::unordered_map<std::string, std::size_t> line_of;
    for (const PeriodRecord& record : records) {
        std::string displayed = trimmed(record.group);
        if (displayed.empty()) {
            displayed = trimmed(record.name);
        }
        std::string key = case_folded(displayed);
        auto found = line_of.find(key);
        if (found == line_of.end()) {
            // The size before the push_back below is the index of the new line; keys and lines
            // grow together, so keys[i] belongs to lines[i].
            found = line_of.emplace(key, lines.size()).first;
            keys.push_back(std::move(key));
            // The spelling of the first record is the one shown: "Keller" followed by "keller"
            // gives one line, "Keller".
            lines.push_back(CompactedRecord {std::move(displayed), {}, {}, {}, {}, false, 0});
        }
        CompactedRecord& line = lines[found->second];
        // starts and ends get one entry per record, so equal positions belong to the same period.
        line.starts.push_back(record.start);
        line.ends.push_back(record.end);
        line.ble_names.insert(record.ble_name);
        line.addresses.insert(record.address);
        line.active = line.active || !record.archived;
        ++line.periods;
    }
    std::vector<std::size_t> order(lines.size());
    for (std::size_t index = 0; index < order.size(); ++index) {
        order[index] = index;
    }
    // Indices are sorted rather than lines, because the sort keys lie in a separate vector that
    // would otherwise fall out of step.
    std::stable_sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<CompactedRecord> result;
    result.reserve(lines.size());
    for (const std::size_t index : order) {
        result.push_back(std::move(lines[index]));
    }
    return result;
}

} // namespace hygrowart
