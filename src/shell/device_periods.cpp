/*
 * Prepares the lines of a device manager from the registry's identities. The set of addresses with
 * measurements decides which identities count, their name events are cut into periods, and each
 * period, or a record that combines several, becomes a line of display texts. Two helpers serve
 * renaming: one proposes a name for a merge, the other writes an active device's name to the
 * settings.
 */
#include "shell/device_periods.h"

#include "shell/live_table_rows.h"

#include <QString>

#include <algorithm>

namespace hygrowart {

namespace {

// Trims as well as raising the case, so spellings of one address that differ only in these meet in
// one set entry.
std::string upper_case(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed().toUpper().toStdString();
}

std::string joined(const std::set<std::string>& texts)
{
    std::string result;
    for (const std::string& text : texts) {
        result += (result.empty() ? "" : ", ") + text;
    }
    return result;
}

} // namespace

std::set<std::string> addresses_with_measurements(
    std::span<const JournalRow> rows, const std::vector<std::string>& measured_addresses)
{
    std::set<std::string> shown;
    for (const JournalRow& row : rows) {
        const std::string_view source = row.effective_source();
        // Rows from a sensor's own memory do not count here; such an address appears only if
        // another row or the second list brings it in.
        if (source != SOURCE_ADVERTISEMENT && source != SOURCE_ESPHOME_PROXY && source != SOURCE_PEER_PC) {
            continue;
        }
        std::string address = upper_case(row.address());
        if (!address.empty()) {
            shown.insert(std::move(address));
        }
    }
    for (const std::string& address : measured_addresses) {
        std::string upper = upper_case(address);
        if (!upper.empty()) {
            shown.insert(std::move(upper));
        }
    }
    return shown;
}

std::vector<PeriodRecord> period_records(const DeviceRegistry& registry, const std::set<std::string>& shown)
{
    std::vector<PeriodRecord> records;
    for (const DeviceIdentity& identity : registry.identities()) {
        // The match is exact, and the set holds trimmed upper-case texts, so an identity's address
        // must have that form to be found.
        if (!shown.contains(identity.address())) {
            continue;
        }
        std::vector<NameEvent> events = identity.name_events();
        // Events with the same start keep their stored order. The index in each record counts
        // positions in this sorted copy, not in the identity's own list.
        std::stable_sort(
            events.begin(), events.end(), [](const NameEvent& a, const NameEvent& b) { return a.from < b.from; });
        for (std::size_t index = 0; index < events.size(); ++index) {
            PeriodRecord record;
            record.identity_id = identity.id();
            record.index = static_cast<int>(index);
            record.start = events[index].from;
            // Each name lasts until the next begins, the last until the identity ends. Starts T1
            // and T2 with the end T3 give T1 to T2 and T2 to T3; an empty T3 leaves the second
            // open.
            record.end = index + 1 < events.size() ? events[index + 1].from : identity.valid_to();
            record.name = events[index].name;
            record.ble_name = identity.ble_name();
            record.address = identity.address();
            record.group = identity.in_group() ? identity.group_name() : std::string();
            record.archived = identity.archived();
            records.push_back(std::move(record));
        }
    }
    return records;
}

DeviceManagerLine period_line(const PeriodRecord& record)
{
    return {record.name, format_time_text(record.start), record.end.empty() ? "offen" : format_time_text(record.end),
        record.ble_name, record.address, record.group, record.archived ? "Archiv" : "aktiv", record.archived};
}

DeviceManagerLine complete_line(const CompactedRecord& record)
{
    DeviceManagerLine line;
    line.name = record.name;
    if (!record.starts.empty()) {
        line.valid_from = format_time_text(*std::min_element(record.starts.begin(), record.starts.end()));
    }
    // One open period makes the whole record open. This must be tested before the latest end is
    // sought, since an empty text sorts lowest: of "" and T2 the maximum would be T2.
    const bool open
        = std::any_of(record.ends.begin(), record.ends.end(), [](const std::string& end) { return end.empty(); });
    if (open) {
        line.valid_to = "offen";
    } else if (!record.ends.empty()) {
        line.valid_to = format_time_text(*std::max_element(record.ends.begin(), record.ends.end()));
    }
    line.ble_name = joined(record.ble_names);
    line.address = joined(record.addresses);
    // A combined line shows its number of periods in the group column: "1 Zeitraum", "3
    // Zeiträume".
    line.group = std::to_string(record.periods) + (record.periods == 1 ? " Zeitraum" : " Zeiträume");
    line.state = record.active ? "aktiv" : "Archiv";
    line.archived = !record.active;
    return line;
}

std::string proposed_merge_name(const std::vector<std::string>& selected_names)
{
    // Searches from the back for a name that is neither empty nor starts with "GVH" in any case:
    // "Keller", "Bad", "gvh12" gives "Bad". If none qualifies, the last name is taken as it is.
    for (auto name = selected_names.rbegin(); name != selected_names.rend(); ++name) {
        if (!name->empty() && !QString::fromStdString(*name).startsWith(QStringLiteral("GVH"), Qt::CaseInsensitive)) {
            return *name;
        }
    }
    return selected_names.empty() ? std::string() : selected_names.back();
}

void store_active_display_name(AppSettings& settings, const DeviceRegistry& registry, const std::string& address)
{
    // An address without an active identity leaves the names unchanged, but save() below still
    // runs.
    if (const auto active = registry.active_for_address(address)) {
        const std::string active_name = registry.display_name(*active);
        settings.update([&](SettingsChanges& changes) {
            // The whole record is read, changed in one entry and set again, so the names of other
            // devices survive. The key is the identity's own address, not the argument's spelling.
            SettingsRecord names = changes.get(settings::device_names);
            names[active->address()] = active_name;
            changes.set(settings::device_names, std::move(names));
        });
    }
    settings.save();
}

} // namespace hygrowart
