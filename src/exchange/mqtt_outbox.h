#pragma once

// Readings waiting for the broker, kept in a folder of the data folder so that neither a broker
// outage nor a restart of the program loses one: one file per batch, named by a rising number
// so the oldest goes first, written whole or not at all. A batch leaves the folder only once the
// broker has acknowledged every reading in it. Beyond the bound the oldest batches go, with a
// line in the log. A batch holding a reading that cannot be sent at all (one the client library
// refuses) moves to the folder "rejected" inside, where it no longer holds up the others and stays
// for a look; that folder keeps the newest MAX_REJECTED_BATCHES.

#include "identities/journal_row.h"

#include <QLoggingCategory>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <vector>

// The log channel of everything MQTT: "Hygrowart.Mqtt". No password ever reaches it.
Q_DECLARE_LOGGING_CATEGORY(lcMqtt)

namespace hygrowart {

class MqttOutbox {
public:
    static constexpr std::size_t DEFAULT_MAX_BATCHES = 10000;
    static constexpr std::size_t MAX_REJECTED_BATCHES = 100;
    static constexpr const char* REJECTED_FOLDER = "rejected";

    struct Batch {
        std::filesystem::path file;
        std::vector<JournalRow> rows;
    };

    // Takes over the batches an earlier run left in `folder`.
    explicit MqttOutbox(std::filesystem::path folder, std::size_t max_batches = DEFAULT_MAX_BATCHES);

    // Keeps a batch; returns how many of the oldest batches had to go to stay within the bound.
    // Throws std::system_error when the folder cannot be written; nothing is dropped then.
    std::size_t store(const std::vector<JournalRow>& rows);
    // The oldest kept batch, or nothing. A damaged file (a disk that filled up) is removed on the
    // way, one that cannot be opened is passed over until the next start; both with a log line.
    std::optional<Batch> oldest();
    // After the broker acknowledged every reading of the batch.
    void remove(const std::filesystem::path& file);
    // After the broker acknowledged the readings of the batch that could be sent: the batch moves
    // to the rejected folder (removed when it cannot be moved, so it never comes back). Returns
    // its new place, or an empty path when it was removed.
    std::filesystem::path set_aside(const std::filesystem::path& file);
    std::size_t size() const { return _files.size(); }

private:
    std::filesystem::path _folder;
    std::size_t _max_batches;
    std::uint64_t _next_number = 0;
    std::deque<std::filesystem::path> _files; // oldest first
};

} // namespace hygrowart
