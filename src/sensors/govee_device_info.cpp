/*
 * Turns one discovery scan and one GATT connection into a descriptive record of a sensor, and
 * converts that record to and from JSON. Reading runs in a fixed order: scan, pick the
 * advertisement by address, start the record from it, connect, then walk the services and add what
 * each readable characteristic returns. Raw bytes pass through one text conversion, and known
 * characteristics are also filed under their German label. Radio errors after the scan leave as
 * DeviceInfoError with German text, so a caller gets either a whole record or an exception. The
 * JSON reader checks each member's type first and leaves out what does not fit.
 */
#include "sensors/govee_device_info.h"

#include "common/ascii_text.h"
#include "identities/timestamp_text.h"
#include "platform/local_time.h"

#include <QChar>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace hygrowart {

namespace {

using std::chrono::milliseconds;

// Added to the scan length so that the wait outlasts the scan itself: a scan of 10 s is waited for
// 15 s.
constexpr milliseconds DISCOVERY_GRACE {5000};
constexpr milliseconds CONNECT_TIMEOUT {30000};
// A single read that a sensor leaves unanswered this long is recorded as failed.
constexpr milliseconds READ_TIMEOUT {10000};
// One source byte followed by three 16-bit words: 1 + 3 * 2.
constexpr std::size_t PNP_ID_BYTES = 7;

const char* const STOPPED_TEXT = "Das Lesen der Geräteinformationen wurde abgebrochen.";
const char* const CONNECTION_FAILED = "GATT-Verbindung oder Lesezugriff fehlgeschlagen: ";

// The code points of strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF);
// absent when the bytes are not such text.
std::optional<std::vector<char32_t>> utf8_code_points(std::span<const std::uint8_t> bytes)
{
    // Each round decodes one sequence: the lead byte gives its length and top bits, and every
    // continuation byte adds six more. For example C3 A4 starts with point 0x03 and becomes (0x03
    // << 6) | 0x24 = 0xE4, which is ä. Empty input gives an empty list, not an absent one.
    std::vector<char32_t> points;
    std::size_t index = 0;
    while (index < bytes.size()) {
        const std::uint8_t lead = bytes[index];
        std::size_t length = 0;
        char32_t point = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            points.push_back(lead);
            ++index;
            continue;
        }
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            point = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            point = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            point = lead & 0x07;
            minimum = 0x10000;
        } else {
            // A continuation byte in lead position (80 to BF) or F8 and above cannot start a
            // sequence.
            return std::nullopt;
        }
        // Must come before the loop below, which reads up to index + length - 1 without a check of
        // its own.
        if (index + length > bytes.size()) {
            return std::nullopt;
        }
        for (std::size_t offset = 1; offset < length; ++offset) {
            const std::uint8_t continuation = bytes[index + offset];
            if ((continuation & 0xC0) != 0x80) {
                return std::nullopt;
            }
            point = (point << 6) | (continuation & 0x3F);
        }
        // `minimum` is the smallest point that needs this length, so a longer spelling is refused:
        // C0 80 decodes to 0, which is below 0x80.
        if (point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return std::nullopt;
        }
        points.push_back(point);
        index += length;
    }
    return points;
}

// Printable as a line of text: no control or format characters, nothing unassigned, and no
// line or paragraph separators; the blank and other spaces are printable.
bool printable(char32_t point)
{
    // Private-use characters count as unprintable too, so a value that contains one is shown as
    // hexadecimal.
    switch (QChar::category(point)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return false;
    default:
        return true;
    }
}

std::string hex_word(std::uint16_t value)
{
    // The longest text, such as 0xFFFF, takes six characters and the terminator, so eight bytes
    // are enough.
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", unsigned {value});
    return text;
}

std::string company_key(std::uint16_t company)
{
    return hex_word(company);
}

std::optional<std::string_view> standard_label(std::string_view uuid)
{
    // The comparison is exact and the table is lower-case, so callers have to pass the UUID in
    // lower case, as add_value does.
    for (const StandardDeviceField& field : STANDARD_DEVICE_FIELDS) {
        if (field.uuid == uuid) {
            return field.label;
        }
    }
    return std::nullopt;
}

std::string text_member(const nlohmann::json& object, const char* key)
{
    const auto found = object.find(key);
    // The type is tested first because get would throw on a number or null; a missing or mistyped
    // member gives an empty string.
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string {};
}

std::map<std::string, std::string> text_map_member(const nlohmann::json& object, const char* key)
{
    std::map<std::string, std::string> result;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_object()) {
        return result;
    }
    for (const auto& [name, value] : found->items()) {
        // Only the mistyped entry is dropped; the others of the same object are kept.
        if (value.is_string()) {
            result[name] = value.get<std::string>();
        }
    }
    return result;
}

// Returns a reference into `heard`, so that vector has to outlive its use. Letter case of the
// address does not matter, and the first match wins if an address occurs twice.
const BleAdvertisement& find_device(const std::vector<BleAdvertisement>& heard, std::string_view address)
{
    const std::string wanted = ascii_upper(address);
    for (const BleAdvertisement& advertisement : heard) {
        if (ascii_upper(advertisement.address) == wanted) {
            return advertisement;
        }
    }
    throw DeviceInfoError("Das Gerät sendet zurzeit nicht oder ist nicht in Reichweite.");
}

DeviceInformation start_record(const BleAdvertisement& advertisement, Timestamp read_at)
{
    DeviceInformation information;
    information.read_at = local_iso_timestamp_with_microseconds(read_at);
    information.address = advertisement.address;
    // An empty device name counts as missing and falls through to the local name; without either,
    // the name stays empty.
    if (advertisement.device_name && !advertisement.device_name->empty()) {
        information.ble_name = *advertisement.device_name;
    } else if (advertisement.local_name) {
        information.ble_name = *advertisement.local_name;
    }
    information.rssi_dbm = advertisement.rssi_dbm;
    for (const auto& [company, data] : advertisement.manufacturer_data) {
        information.manufacturer_data[company_key(company)] = hex_byte_text(data);
    }
    return information;
}

void add_value(DeviceInformation& information, const GattCharacteristic& characteristic, const GattBytes& bytes)
{
    const std::string uuid = ascii_lower(characteristic.uuid);
    const std::string value = readable_value(bytes);
    // The list keeps every characteristic, even when a UUID occurs in several services. The label
    // map below holds one value per label, so there the last one read wins.
    information.readable_characteristics.push_back({uuid, characteristic.description, value, std::nullopt});
    if (const auto label = standard_label(uuid)) {
        information.standard_fields[std::string(*label)] = value;
    }
    // The PnP ID is in the label table as well, so its complete value is already stored under its
    // own label; the decoded parts come on top. A value of the wrong length adds no parts.
    if (uuid == PNP_ID_UUID) {
        for (auto& [key, part] : decode_pnp_id(bytes)) {
            information.standard_fields[key] = std::move(part);
        }
    }
}

// Reads every readable characteristic of every service into `information`.
void read_services(
    GattConnection& connection, GattCentral& central, DeviceInformation& information, const std::stop_token& stop)
{
    for (const GattService& service : connection.services()) {
        information.service_uuids.push_back(ascii_lower(service.uuid));
        for (const GattCharacteristic& characteristic : service.characteristics) {
            if (!characteristic.has(GATT_READ)) {
                continue;
            }
            GattBytes bytes;
            try {
                // A new wait is made for each read, so the limit applies to one characteristic and
                // not to the whole walk.
                bytes = connection.read(characteristic, gatt_wait(central, READ_TIMEOUT, stop));
            } catch (const GattStoppedError&) {
                // Handled before GattError so that a requested stop ends the walk instead of being
                // recorded as a failed characteristic.
                throw;
            } catch (const GattError& error) {
                // One refused read is the characteristic's matter; a lost connection ends the read
                // as a whole, since every further value would be missing too.
                if (!connection.connected()) {
                    throw;
                }
                information.readable_characteristics.push_back(
                    {ascii_lower(characteristic.uuid), characteristic.description, std::nullopt, error.what()});
                continue;
            }
            add_value(information, characteristic, bytes);
        }
    }
}

} // namespace

std::string readable_value(std::span<const std::uint8_t> value)
{
    // The shortened length serves only the text attempt. 48 35 30 37 35 00 becomes "H5075", while
    // 01 00 leaves a control character and is therefore shown in full as "01 00".
    std::size_t length = value.size();
    while (length > 0 && value[length - 1] == 0) {
        --length;
    }
    if (length > 0) {
        const std::span<const std::uint8_t> text = value.first(length);
        const auto points = utf8_code_points(text);
        if (points && std::all_of(points->begin(), points->end(), printable)) {
            return std::string(text.begin(), text.end());
        }
    }
    // A value of nothing but zero bytes also arrives here, with `length` at 0, and is shown as its
    // hexadecimal pairs; only a value without bytes is "leer".
    return value.empty() ? std::string("leer") : hex_byte_text(value);
}

std::map<std::string, std::string> decode_pnp_id(std::span<const std::uint8_t> value)
{
    if (value.size() != PNP_ID_BYTES) {
        return {};
    }
    // The low byte comes first. 01 88 EC 75 50 00 01 gives source "1", then 0xEC88, 0x5075 and
    // 0x0100. The highest offset used is 5, which reads byte 6, the last one the length check
    // guarantees.
    const auto little_endian
        = [&](std::size_t offset) { return static_cast<std::uint16_t>(value[offset] | (value[offset + 1] << 8)); };
    return {
        {std::string(PNP_SOURCE_KEY), std::to_string(value[0])},
        {std::string(PNP_VENDOR_KEY), hex_word(little_endian(1))},
        {std::string(PNP_PRODUCT_KEY), hex_word(little_endian(3))},
        {std::string(PNP_VERSION_KEY), hex_word(little_endian(5))},
    };
}

nlohmann::json device_information_json(const DeviceInformation& information)
{
    // Created explicitly as an array so that a record without characteristics is written as [] and
    // not as null.
    nlohmann::json characteristics = nlohmann::json::array();
    for (const ReadableCharacteristic& characteristic : information.readable_characteristics) {
        nlohmann::json entry {{"uuid", characteristic.uuid}, {"description", characteristic.description}};
        if (characteristic.value) {
            entry["value"] = *characteristic.value;
        } else {
            // Each entry carries either a value or an error; if the record has neither, an empty
            // error text is written.
            entry["error"] = characteristic.error.value_or(std::string {});
        }
        characteristics.push_back(std::move(entry));
    }
    return nlohmann::json {
        {"read_at", information.read_at},
        {"address", information.address},
        {"ble_name", information.ble_name},
        {"rssi_dbm", information.rssi_dbm ? nlohmann::json(*information.rssi_dbm) : nlohmann::json(nullptr)},
        {"manufacturer_data", information.manufacturer_data},
        {"standard_fields", information.standard_fields},
        {"readable_characteristics", std::move(characteristics)},
        {"service_uuids", information.service_uuids},
    };
}

DeviceInformation device_information_from_json(const nlohmann::json& json)
{
    DeviceInformation information;
    if (!json.is_object()) {
        return information;
    }
    information.read_at = text_member(json, "read_at");
    information.address = text_member(json, "address");
    information.ble_name = text_member(json, "ble_name");
    // The null written for an unknown signal strength fails this test, so the field stays absent
    // after a round trip.
    if (const auto rssi = json.find("rssi_dbm"); rssi != json.end() && rssi->is_number_integer()) {
        information.rssi_dbm = rssi->get<int>();
    }
    information.manufacturer_data = text_map_member(json, "manufacturer_data");
    information.standard_fields = text_map_member(json, "standard_fields");
    if (const auto list = json.find("readable_characteristics"); list != json.end() && list->is_array()) {
        for (const nlohmann::json& entry : *list) {
            if (!entry.is_object()) {
                continue;
            }
            ReadableCharacteristic characteristic {
                text_member(entry, "uuid"), text_member(entry, "description"), std::nullopt, std::nullopt};
            // A value takes precedence if an entry has both; an entry with neither is still kept,
            // with both absent.
            if (const auto value = entry.find("value"); value != entry.end() && value->is_string()) {
                characteristic.value = value->get<std::string>();
            } else if (const auto error = entry.find("error"); error != entry.end() && error->is_string()) {
                characteristic.error = error->get<std::string>();
            }
            information.readable_characteristics.push_back(std::move(characteristic));
        }
    }
    if (const auto list = json.find("service_uuids"); list != json.end() && list->is_array()) {
        for (const nlohmann::json& uuid : *list) {
            if (uuid.is_string()) {
                information.service_uuids.push_back(uuid.get<std::string>());
            }
        }
    }
    return information;
}

DeviceInformation read_device_information(GattCentral& central, std::string_view address, double scan_seconds,
    const std::stop_token& stop, const DeviceInfoClock& wall_clock)
{
    // Fractions of a second survive down to the millisecond: 2.5 becomes 2500 ms.
    const auto scan_length = std::chrono::duration_cast<milliseconds>(std::chrono::duration<double>(scan_seconds));
    std::vector<BleAdvertisement> heard;
    try {
        // Only a stop and a timeout are translated here; other errors of the scan reach the caller
        // unchanged.
        heard = central.discover(scan_seconds, gatt_wait(central, scan_length + DISCOVERY_GRACE, stop));
    } catch (const GattStoppedError&) {
        throw DeviceInfoError(STOPPED_TEXT);
    } catch (const GattTimeoutError&) {
        throw DeviceInfoTimeoutError("Die Bluetooth-Suche hat nicht innerhalb von "
            + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(scan_length + DISCOVERY_GRACE).count())
            + " Sekunden geendet.");
    }
    // `device` points into `heard`, which therefore stays alive until the function returns.
    const BleAdvertisement& device = find_device(heard, address);
    DeviceInformation information = start_record(device, wall_clock());

    try {
        std::unique_ptr<GattConnection> connection
            = central.connect(device.address, gatt_wait(central, CONNECT_TIMEOUT, stop));
        read_services(*connection, central, information, stop);
        // Reached only after a complete walk; when a read throws, the unique_ptr destroys the
        // connection before the handler runs.
        connection->disconnect();
    } catch (const GattStoppedError&) {
        throw DeviceInfoError(STOPPED_TEXT);
    } catch (const BleError& error) {
        throw DeviceInfoError(CONNECTION_FAILED + std::string(error.what()));
    }
    return information;
}

std::string local_iso_timestamp_with_microseconds(Timestamp timestamp)
{
    using namespace std::chrono;
    // floor rounds down even before 1970, which keeps the fraction non-negative: -0.25 s splits
    // into second -1 and 750000 microseconds.
    const auto micros = floor<microseconds>(timestamp);
    const auto whole = floor<seconds>(micros);
    // The offset is looked up for this very moment, so a summer timestamp gets the summer offset
    // whenever it is formatted.
    const int offset = local_time_fields(whole.time_since_epoch().count()).utc_offset_seconds;
    std::string text = timestamp_text_with_offset(whole, offset);
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06d", static_cast<int>((micros - whole).count())); // 0 … 999999
    // The offset is the last six characters (+02:00).
    text.insert(text.size() - 6, fraction);
    return text;
}

} // namespace hygrowart
