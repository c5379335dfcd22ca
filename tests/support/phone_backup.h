#pragma once

// Small phone backups made by the tests: the vendor app's database with its device tables, its
// device list, and Apple's "Manifest.db" with the files stored under their `fileID`, as the backup
// software lays them out.

#include "database/sqlite_connection.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace hygrowart::testing {

inline constexpr const char* GOVEE_DOMAIN = "AppDomain-com.ihoment.GoVeeSensor";

// One device table: its name, its columns and its rows as SQL value lists in column order.
struct PhoneTable {
    std::string name;
    std::vector<std::string> rows;
    std::string columns = "DEVICE TEXT, TIME INTEGER, TEMPERARURE INTEGER, HUMIDITY INTEGER, DATA_TYPE INTEGER";
};

inline std::string sql_text(std::string_view text)
{
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c;
        if (c == '\'') {
            quoted += '\'';
        }
    }
    return quoted + "'";
}

// "(DEVICE, TIME, TEMPERARURE, HUMIDITY, DATA_TYPE)" of an ordinary row; values in hundredths.
inline std::string phone_row(std::string_view device, std::int64_t time, std::int64_t temperature_hundredths,
    std::int64_t humidity_hundredths, int data_type = 0)
{
    return "(" + sql_text(device) + ", " + std::to_string(time) + ", " + std::to_string(temperature_hundredths) + ", "
        + std::to_string(humidity_hundredths) + ", " + std::to_string(data_type) + ")";
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline SqliteConnection create_database(const std::filesystem::path& path)
{
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::remove(path);
    return SqliteConnection(path.string(), {.create = true});
}

inline void write_phone_database(const std::filesystem::path& path, const std::vector<PhoneTable>& tables)
{
    SqliteConnection connection = create_database(path);
    connection.execute("BEGIN");
    for (const PhoneTable& table : tables) {
        const std::string name = quoted_identifier(table.name);
        connection.execute("CREATE TABLE " + name + " (" + table.columns + ")");
        for (const std::string& row : table.rows) {
            connection.execute("INSERT INTO " + name + " VALUES " + row);
        }
    }
    connection.execute("COMMIT");
}

// {"deviceList": [{"bleMac": …, "deviceName": …, "bleName": …, "sku": "H5075"}, …]}
struct ListedDevice {
    std::string ble_mac;
    std::string device_name;
    std::string ble_name;
};

inline std::string device_list_json(const std::vector<ListedDevice>& devices)
{
    std::string entries;
    for (const ListedDevice& device : devices) {
        entries += std::string(entries.empty() ? "" : ", ") + R"({"bleMac": ")" + device.ble_mac
            + R"(", "deviceName": ")" + device.device_name + R"(", "bleName": ")" + device.ble_name
            + R"(", "sku": "H5075"})";
    }
    return R"({"deviceList": [)" + entries + "]}";
}

struct ManifestEntry {
    std::string file_id;
    std::string domain;
    std::string relative_path;
};

inline void write_manifest(const std::filesystem::path& backup, const std::vector<ManifestEntry>& entries)
{
    SqliteConnection connection = create_database(backup / "Manifest.db");
    connection.execute("CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, "
                       "file BLOB)");
    // Bound, so a `fileID` may hold any bytes, a NUL included.
    SqliteStatement insert = connection.prepare("INSERT INTO Files VALUES (?1, ?2, ?3, 1, NULL)");
    for (const ManifestEntry& entry : entries) {
        insert.bind(1, entry.file_id).bind(2, entry.domain).bind(3, entry.relative_path).run();
    }
}

// Where the backup software stores the file of a `fileID`.
inline std::filesystem::path stored_path(const std::filesystem::path& backup, const std::string& file_id)
{
    return backup / file_id.substr(0, 2) / file_id;
}

inline constexpr const char* DATABASE_FILE_ID = "3d0d7e5fb2ce288813306e4d4636395e047a3d28";
inline constexpr const char* DEVICE_LIST_FILE_ID = "9a1c2b3d4e5f60718293a4b5c6d7e8f901234567";

// A backup folder of one phone: the app's database and device list stored under their `fileID`,
// beside an entry of another app.
inline void write_backup(
    const std::filesystem::path& backup, const std::vector<PhoneTable>& tables, const std::string& device_list)
{
    write_phone_database(stored_path(backup, DATABASE_FILE_ID), tables);
    std::vector<ManifestEntry> entries {
        {"0000aaaa0000aaaa0000aaaa0000aaaa0000aaaa", "AppDomain-com.example.other",
            "Documents/temperature_humidity.sqlite"},
        {DATABASE_FILE_ID, GOVEE_DOMAIN, "Documents/temperature_humidity.sqlite"},
    };
    if (!device_list.empty()) {
        write_bytes(stored_path(backup, DEVICE_LIST_FILE_ID), device_list);
        entries.push_back({DEVICE_LIST_FILE_ID, GOVEE_DOMAIN, "Documents/DeviceList_1.json"});
    }
    write_manifest(backup, entries);
}

} // namespace hygrowart::testing
