// The folder of batches for the broker. The names are twenty decimal digits, so sorting the
// names sorts the batches by age; the list of names lives in memory, so draining a long outage
// reads the folder once.

#include "exchange/mqtt_outbox.h"

#include "exchange/outbox_files.h"

#include "platform/atomic_file.h"
#include "sensors/govee_protocol.h"

#include <QLoggingCategory>

#include <algorithm>
#include <fstream>
#include <sstream>

// Keeps batches of rows as numbered JSON files and mirrors their paths in a queue, oldest first. A
// batch is written by store(), read by oldest() and deleted by remove(); reading alone takes
// nothing away, so the same batch comes back until it is removed. The queue and the counter carry
// no lock, so calls must not overlap.
Q_LOGGING_CATEGORY(lcMqtt, "Hygrowart.Mqtt")

namespace hygrowart {

MqttOutbox::MqttOutbox(std::filesystem::path folder, std::size_t max_batches)
    : _folder(std::move(folder)), _max_batches(std::max<std::size_t>(1, max_batches))
{
    const std::vector<std::filesystem::path> found = outbox_files(_folder);
    _files.assign(found.begin(), found.end());
    if (!_files.empty()) {
        // Numbering continues after the newest file found: with 41 as the last, the next batch is
        // 42 and sorts behind it.
        _next_number = *outbox_file_number(_files.back()) + 1;
    }
}

std::size_t MqttOutbox::store(const std::vector<JournalRow>& rows)
{
    std::filesystem::create_directories(_folder);
    const std::string name = outbox_file_stem(_next_number);
    const std::filesystem::path target = _folder / (name + OUTBOX_FILE_SUFFIX);
    nlohmann::ordered_json content;
    content["rows"] = nlohmann::ordered_json::array();
    for (const JournalRow& row : rows) {
        content["rows"].push_back(row.to_json());
    }
    write_file_atomically(target, _folder / (name + ".tmp"), row_json_text(content) + "\n");
    // Number and queue change only after the write returned, so an exception leaves both as they
    // were.
    ++_next_number;
    _files.push_back(target);

    std::size_t dropped = 0;
    // Usually one step: with a bound of 3 and 3 files kept, a fourth drops one. A folder taken
    // over with 10 files loses 8 at the first store.
    while (_files.size() > _max_batches) {
        std::error_code error;
        // A failed deletion does not throw; the path leaves the queue regardless, which also
        // guarantees that the loop ends.
        std::filesystem::remove(_files.front(), error);
        _files.pop_front();
        ++dropped;
    }
    if (dropped > 0) {
        qCWarning(lcMqtt).noquote() << "MQTT-Zwischenspeicher voll:" << dropped
                                    << "älteste nicht gesendete Stapel verworfen";
    }
    return dropped;
}

std::optional<MqttOutbox::Batch> MqttOutbox::oldest()
{
    while (!_files.empty()) {
        const std::filesystem::path file = _files.front();
        std::ifstream stream(file, std::ios::binary);
        if (!stream.is_open()) {
            // Perhaps only locked for now: left in the folder for the next start, not lost.
            qCWarning(lcMqtt).noquote() << "MQTT-Zwischenspeicher: Datei nicht lesbar, übersprungen:"
                                        << QString::fromStdString(file.string());
            _files.pop_front();
            continue;
        }
        std::stringstream text;
        text << stream.rdbuf();
        const bool read = static_cast<bool>(stream);
        // Closed before a damaged file is removed: Windows does not remove a file that is open.
        stream.close();
        const auto content = nlohmann::ordered_json::parse(text.str(), nullptr, false);
        if (read && content.is_object() && content.contains("rows") && content["rows"].is_array()) {
            Batch batch {file, {}};
            for (const auto& row : content["rows"]) {
                if (row.is_object()) {
                    batch.rows.push_back(JournalRow::from_json(row));
                }
            }
            return batch;
        }
        qCWarning(lcMqtt).noquote() << "MQTT-Zwischenspeicher: beschädigte Datei entfernt:"
                                    << QString::fromStdString(file.string());
        remove(file);
    }
    return std::nullopt;
}

std::filesystem::path MqttOutbox::set_aside(const std::filesystem::path& file)
{
    const std::filesystem::path rejected = _folder / REJECTED_FOLDER;
    std::filesystem::path target = rejected / file.filename();
    std::error_code error;
    std::filesystem::create_directories(rejected, error);
    if (!error) {
        std::filesystem::rename(file, target, error);
    }
    if (error) {
        qCWarning(lcMqtt).noquote() << "MQTT-Zwischenspeicher: Stapel nicht beiseitegelegt, entfernt:"
                                    << QString::fromStdString(file.string()) << QString::fromStdString(error.message());
        target.clear();
    }
    remove(file);
    // Only the newest stay: a sensor that keeps sending what cannot be published must not fill the disk.
    const std::vector<std::filesystem::path> kept = outbox_files(rejected);
    for (std::size_t index = 0; index + MAX_REJECTED_BATCHES < kept.size(); ++index) {
        std::filesystem::remove(kept[index], error);
    }
    return target;
}

void MqttOutbox::remove(const std::filesystem::path& file)
{
    std::error_code error;
    std::filesystem::remove(file, error);
    // The path may already be gone from the queue if store() dropped the batch in the meantime;
    // then nothing is erased.
    const auto known = std::find(_files.begin(), _files.end(), file);
    if (known != _files.end()) {
        _files.erase(known);
    }
}

} // namespace hygrowart
