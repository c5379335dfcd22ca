#pragma once

// Readings between installations through a shared folder (network drive, synchronised cloud
// folder, removable disk). Each installation writes its new live readings as immutable batch
// files into a node directory of its own, first as ".tmp" and renamed to ".json" when complete;
// importers read the finished ".json" files of every other node directory, remember the batch
// identifiers they took in "folder-exchange-state.json" and may leave an ".ack" file, after
// which the exporter deletes the batch.
//
// Whoever can write to the share decides what lies in it, so nothing there is taken on trust: no
// link below the root is followed (a folder reached through one is neither read nor written, a
// file that is one is not read), a file larger than MAX_BATCH_FILE_BYTES is refused unread, a
// name that is no valid Unicode is passed over, and each of these is logged once, not at every
// pass. A stop ends a pass between two files and inside a long read.

#include "common/worker_thread.h"
#include "exchange/peer_sync.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace hygrowart {

inline constexpr const char* FOLDER_EXCHANGE_PROTOCOL = "govee-folder-exchange-v1";
// A batch holds at most a few thousand rows of a few hundred bytes; anything near this is no batch.
inline constexpr std::uint64_t MAX_BATCH_FILE_BYTES = std::uint64_t {16} * 1024 * 1024;
// How deep below the root batches are looked for.
inline constexpr int MAX_FOLDER_DEPTH = 32;
// The newest rows kept for the share while export is switched off (or has no folder): about a
// day of ten sensors at the default scan interval, and a first batch of well under
// MAX_BATCH_FILE_BYTES, which the other installations would refuse. Older ones are dropped;
// the journal keeps them.
inline constexpr std::size_t MAX_ROWS_WAITING_FOR_EXPORT = 20000;

class ShareFolder;

struct FolderExchangeConfig {
    std::string root; // a leading "~" stands for the home folder
    bool export_enabled = false;
    bool import_enabled = false;
    int export_interval_minutes = 5;
    int import_interval_minutes = 2;
    bool write_acknowledgements = false;
    std::string computer_name = "Windows-PC";
    std::string installation_id;
};

// A name component reduced to ASCII letters, digits, ".", "_" and "-"; "Windows-PC" if empty.
std::string safe_name_component(std::string_view name);
// "{computer}-{first 12 characters of the installation identifier}", both in safe form.
std::string node_directory_name(std::string_view computer_name, std::string_view installation_id);
// The root with a leading "~" expanded; UTF-8 in, a path of the platform out.
std::filesystem::path folder_exchange_root(std::string_view root);

struct FolderBatch {
    std::string batch_id;
    std::string node;
    ExchangeRows rows; // the entries that are objects
};

// A batch file's content, or nothing when it is no complete batch of this protocol.
// `directory_name` names the node when the batch's computer_name is empty or missing.
std::optional<FolderBatch> parse_batch_file(std::string_view content, std::string_view directory_name);

// The processed-state file's identifiers; empty for a missing or damaged file.
std::set<std::string> read_processed_state(std::string_view content);

class FolderExchange {
public:
    using ConfigProvider = std::function<FolderExchangeConfig()>;
    using RowsCallback = std::function<void(
        ExchangeRows rows, std::string node, std::string batch_id, std::filesystem::path batch_path)>;

    FolderExchange(ConfigProvider config_provider, RowsCallback rows_callback, StatusCallback status_callback,
        std::filesystem::path state_path);
    // Stops and joins.
    ~FolderExchange();
    FolderExchange(const FolderExchange&) = delete;
    FolderExchange& operator=(const FolderExchange&) = delete;

    // Starts the worker unless it runs.
    void start();
    // Ends the worker and waits for it: an import pass breaks off between two batch files, then
    // one last export with the current settings writes what is pending (a folder failure is
    // only logged; with nothing pending the share is not touched). Without a running worker the
    // export runs on the caller's thread. Only the first stop after a start does anything.
    void stop();
    // Wakes the worker; the settings are read at every pass anyway.
    void restart();
    // Rows wait for the next export, also while export is switched off: they go into the first
    // batch once it is on. While it is off only the newest MAX_ROWS_WAITING_FOR_EXPORT wait, and
    // the first rows dropped are logged once (again after the next export). While export is on
    // nothing is dropped, also with the share unreachable.
    void submit(const ExchangeRows& rows);
    // After the intake took a batch: remembers it at once (in memory). The state file and the
    // acknowledgement follow with store_processed, which the worker calls once per pass, so a
    // share full of batches costs the caller no file operation per batch.
    void mark_processed(const std::string& batch_id, const std::filesystem::path& batch_path);
    // Saves the processed-state file when batches were marked since it was last saved, then, when
    // acknowledgements are switched on, writes the acknowledgement of each (not through links,
    // up to a stop request; a failure leaves that batch unacknowledged, still remembered). One
    // left out by a stop is written by a later import pass, which acknowledges every known batch
    // it finds without one (once per run).
    void store_processed(const std::stop_token& stop = {});

    // Both throw std::exception for folder failures. A stop request ends the import between two
    // batch files.
    int export_once(const FolderExchangeConfig& config);
    int import_once(const FolderExchangeConfig& config, const std::stop_token& stop = {});

    std::set<std::string> processed_batch_ids() const;
    std::size_t pending_row_count() const;

private:
    void run(const std::stop_token& stop);
    void final_export();
    void remove_acknowledged(const ShareFolder& node_directory);
    struct ImportPass;
    void import_folder(
        const ShareFolder& folder, const std::string& folder_name, int depth, bool own, ImportPass& pass);
    void acknowledge_missing(const ShareFolder& folder, const std::string& batch_name, const std::string& batch_id);
    void acknowledge(const std::filesystem::path& root, const std::vector<std::filesystem::path>& batches,
        const std::stop_token& stop);
    // Logs `text` the first time `key` comes up.
    void report_once(const std::string& key, const std::string& text);

    ConfigProvider _config_provider;
    RowsCallback _rows_callback;
    StatusCallback _status_callback;
    std::filesystem::path _state_path;

    mutable std::mutex _pending_mutex;
    ExchangeRows _pending;
    bool _drop_reported = false; // since the last export took the pending rows
    mutable std::mutex _processed_mutex;
    std::set<std::string> _processed;
    bool _state_changed = false; // marked since the state file was last written
    std::vector<std::filesystem::path> _unacknowledged; // marked batches, for their acknowledgements
    std::mutex _state_file_mutex;
    std::mutex _reported_mutex;
    std::set<std::string> _reported;
    std::set<std::string> _acknowledgement_tried; // the worker's: known batches found without one

    bool _stopped = false;
    // Last: its thread ends before anything it uses.
    WorkerThread _thread;
};

} // namespace hygrowart
