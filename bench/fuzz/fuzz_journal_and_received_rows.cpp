// Feeds arbitrary bytes to the two readers of rows from outside: the journal's line parser (a
// journal damaged or edited by hand) and the conversion of rows other installations send. Every
// row read must serialise, identify and sort without fault.

#include "identities/history_store.h"
#include "shell/received_rows.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace hygrowart;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::vector<JournalRow> rows = parse_journal_text(text);
    for (const JournalRow& row : rows) {
        (void)row.measurement_id();
        (void)row.instant();
        const std::string line = row_json_text(row.to_json());
        // A row written back reads back as the same row.
        const std::vector<JournalRow> again = parse_journal_text(line + "\n");
        if (again.size() != 1 || again.front().to_json() != row.to_json()) {
            std::abort();
        }
    }
    sort_by_instant(rows);

    const auto received = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!received.is_discarded()) {
        for (const H5075Reading& reading : readings_from_received_rows(received)) {
            (void)JournalRow::from_reading(reading, "peer_pc", "fuzz", "fuzz").measurement_id();
        }
    }
    return 0;
}
