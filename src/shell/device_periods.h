#pragma once

// What the device manager lists: the sensors with real measurements, one line per name period
// (or, in the complete view, per displayed name), and the name it proposes for a merge.

#include "identities/device_registry.h"
#include "identities/journal_row.h"
#include "shell/app_settings.h"

#include <set>
#include <span>
#include <string>
#include <vector>

namespace hygrowart {

// Upper-case addresses of the live rows in memory (scan, proxy, other computers; not a sensor's
// downloaded memory alone) united with the addresses the measurement database holds minutes for.
std::set<std::string> addresses_with_measurements(
    std::span<const JournalRow> rows, const std::vector<std::string>& measured_addresses);

// One record per name event of every identity whose address is shown, identities in registry
// order and each one's events by their start text. A period ends where the next begins, else
// where its identity ends; an open one has an empty end.
std::vector<PeriodRecord> period_records(const DeviceRegistry& registry, const std::set<std::string>& shown);

// The texts of one table line, in column order.
struct DeviceManagerLine {
    std::string name;
    std::string valid_from;
    std::string valid_to;
    std::string ble_name;
    std::string address;
    std::string group;
    std::string state;
    bool archived = false; // drawn in grey italics
};

DeviceManagerLine period_line(const PeriodRecord& record);
DeviceManagerLine complete_line(const CompactedRecord& record);

// The name a merge proposes: the last selected name that is neither empty nor an advertised
// name ("GVH…", any case), else the last selected name.
std::string proposed_merge_name(const std::vector<std::string>& selected_names);

// After a rename: the active identity's display name goes to the setting device_names under its
// address (so an older version of the program finds it too), and the settings are saved. Throws
// what saving throws.
void store_active_display_name(AppSettings& settings, const DeviceRegistry& registry, const std::string& address);

} // namespace hygrowart
