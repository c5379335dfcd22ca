#pragma once

// The small face of the computer's Bluetooth LE radio that the scan needs: listen for a while
// and report every advertisement heard. The Qt implementation is the product; tests script one.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace hygrowart {

struct BleAdvertisement {
    std::string address; // as the platform reports it
    std::optional<std::string> device_name; // the platform's current name for the device
    std::optional<std::string> local_name; // the local name carried in this advertisement
    std::map<std::uint16_t, std::vector<std::uint8_t>> manufacturer_data; // by company identifier
    std::optional<int> rssi_dbm;
};

// A scan that could not run or broke off (no adapter, Bluetooth switched off, no stack).
// The text is German and fit for a status line.
class BleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using AdvertisementCallback = std::function<void(const BleAdvertisement&)>;

class BleScanner {
public:
    virtual ~BleScanner() = default;

    // Listens for `seconds` and calls `on_advertisement` for every advertisement received, on the
    // calling thread. Returns when the window has passed, or at once when `stop` is requested
    // (what was heard until then has been reported); throws BleError when the radio fails.
    // Also usable from a thread that is not the application's main thread.
    virtual void scan(double seconds, const AdvertisementCallback& on_advertisement, const std::stop_token& stop) = 0;
};

} // namespace hygrowart
