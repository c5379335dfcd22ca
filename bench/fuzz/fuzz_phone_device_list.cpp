// Any bytes as the phone app's device list ("DeviceList_*.json") in every shape the reader takes:
// an object with a `deviceList` list, an object of entries, a bare list of entries, and spliced into
// one field of a valid list. Never a crash, and the records are exactly what the list says: keyed
// by normalised addresses (`bleMac`, else `device`), the display name the first non-empty of
// `deviceName`, `bleName` and the address, a later entry for the same address replacing an
// earlier one; anything that is no JSON gives no records.

#include "database/database_normalization.h"
#include "database/ios_backup.h"

#include "fuzz_checks.h"

#include <cstdint>
#include <map>

namespace {

using namespace hygrowart;
using fuzz::require;

const fuzz::Splice SPLICES[] = {
    {"", ""},
    {R"({"deviceList": [)", "]}"},
    {R"({"deviceList": [{"bleMac": ")", R"(", "deviceName": "Keller", "sku": "H5075"}]})"},
    {R"({"deviceList": [{"bleMac": "", "device": "A4:C1:38:5A:10:40", "deviceName": )",
        R"(, "bleName": "GVH5075_1040"}]})"},
    {R"({"a": {"bleMac": "a4c1385a1043", "deviceName": "Bad"}, "b": )", "}"},
    {R"([{"device": "A4C1385A1046", "bleName": ")", R"("}, {"bleMac": "A4:C1:38:5A:10:46"}])"},
};

std::string text_at(const nlohmann::json& entry, const char* key)
{
    const auto found = entry.find(key);
    return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The records the list promises, worked out from the document the JSON library reads.
std::map<std::string, IosDeviceRecord> promised_records(const nlohmann::json& document)
{
    std::map<std::string, IosDeviceRecord> records;
    const nlohmann::json* entries = &document;
    if (document.is_object() && document.contains("deviceList") && document["deviceList"].is_array()) {
        entries = &document["deviceList"];
    }
    if (!entries->is_object() && !entries->is_array()) {
        return records;
    }
    for (const nlohmann::json& entry : *entries) {
        if (!entry.is_object()) {
            continue;
        }
        const std::string ble_mac = text_at(entry, "bleMac");
        const std::string address = normalize_address(ble_mac.empty() ? text_at(entry, "device") : ble_mac);
        if (address.empty()) {
            continue;
        }
        const std::string device_name = text_at(entry, "deviceName");
        const std::string ble_name = text_at(entry, "bleName");
        records[address] = {!device_name.empty() ? device_name
                : !ble_name.empty()              ? ble_name
                                                 : address,
            ble_name, text_at(entry, "sku")};
    }
    return records;
}

bool is_normalised_address(const std::string& address)
{
    if (address.size() != 17) {
        return false;
    }
    for (std::size_t index = 0; index < address.size(); ++index) {
        const char c = address[index];
        const bool ok = index % 3 == 2 ? c == ':' : ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
        if (!ok) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::string content = fuzz::spliced(data, size, SPLICES);

    const std::map<std::string, IosDeviceRecord> records = _device_metadata_from_text(content);
    for (const auto& [address, record] : records) {
        require(is_normalised_address(address), "every record is keyed by a normalised address");
        require(!record.display_name.empty(), "every record has a display name");
    }
    if (fuzz::nesting_depth(content) > 64) {
        return 0; // the reader may refuse lists this deep; it must only survive them
    }
    const nlohmann::json document = nlohmann::json::parse(content, nullptr, false);
    const std::map<std::string, IosDeviceRecord> promised
        = document.is_discarded() ? std::map<std::string, IosDeviceRecord>() : promised_records(document);
    require(records.size() == promised.size(), "one record per usable address of the list");
    for (const auto& [address, record] : promised) {
        const auto found = records.find(address);
        require(found != records.end(), "every usable address has its record");
        require(found->second.display_name == record.display_name, "the display name as the list gives it");
        require(found->second.ble_name == record.ble_name && found->second.model == record.model,
            "the BLE name and the model as the list gives them");
    }
    return 0;
}
