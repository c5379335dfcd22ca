/*
 * Holds the parts of the GATT interface that need no radio of their own: a lookup over the
 * discovered services, a deadline built from the central's clock, and UUID text formatting.
 */
#include "sensors/ble/gatt_client.h"

#include "common/ascii_text.h"

#include <cstdio>

namespace hygrowart {

std::optional<GattCharacteristic> GattConnection::find_characteristic(std::string_view uuid) const
{
    const std::string wanted = ascii_lower(uuid);
    for (const GattService& service : services()) {
        for (const GattCharacteristic& characteristic : service.characteristics) {
            if (ascii_lower(characteristic.uuid) == wanted) {
                return characteristic;
            }
        }
    }
    return std::nullopt;
}

GattWait gatt_wait(const GattCentral& central, std::chrono::milliseconds duration, std::stop_token stop)
{
    return {central.now() + duration, std::move(stop)};
}

std::string bluetooth_base_uuid(std::uint16_t short_uuid)
{
    // The text takes 36 characters plus the terminator; %04x pads with zeros, so 0x2a starts it
    // with 0000002a.
    char text[40];
    std::snprintf(text, sizeof text, "0000%04x-0000-1000-8000-00805f9b34fb", unsigned {short_uuid});
    return text;
}

} // namespace hygrowart
