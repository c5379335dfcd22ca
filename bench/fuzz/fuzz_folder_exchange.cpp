// Any file content as a batch file in the shared folder and as the processed-state file. A batch
// that is taken must be what its JSON says, and written again the way an exporter writes it, it
// must read back as the same batch; the state file's identifiers must survive being saved again.
// The first byte chooses whether the rest is the whole file or is spliced into a valid batch.

#include "exchange/folder_exchange.h"

#include "fuzz_checks.h"

#include <cstdint>

namespace {

using namespace hygrowart;
using fuzz::require;

const std::string DIRECTORY = "Nebenrechner-5d1c7f7e3a0b";

const fuzz::Splice SPLICES[] = {
    {"", ""},
    {R"({"protocol":"govee-folder-exchange-v1","batch_id":"6a1e","computer_name":"Büro","rows":[)", "]}\n"},
    {R"({"protocol":"govee-folder-exchange-v1","batch_id":)", R"(,"computer_name":"","rows":[]})"},
    {R"({"protocol":"govee-folder-exchange-v1","batch_id":"6a1e","computer_name":)", R"(,"rows":[{}]})"},
    {R"({"processed_batch_ids":[)", "]}\n"},
};

// The text of a value as the exchange takes it: a string as it is, anything else as JSON.
std::string text_of(const nlohmann::ordered_json& value)
{
    return value.is_string() ? value.get<std::string>() : row_json_text(value);
}

void check_batch(std::string_view content)
{
    const std::optional<FolderBatch> batch = parse_batch_file(content, DIRECTORY);

    const auto file = fuzz::parse_or_discard(content);
    const bool complete = file.is_object() && file.contains("protocol") && file["protocol"].is_string()
        && file["protocol"] == FOLDER_EXCHANGE_PROTOCOL && file.contains("batch_id") && !file["batch_id"].is_null()
        && file.contains("rows") && file["rows"].is_array() && fuzz::nesting_depth(content) <= 64;
    require(!batch || complete, "only complete batches of the protocol are taken");
    require(batch.has_value() || !complete || !fuzz::must_take_nesting(content), "every complete batch is taken");
    if (!batch) {
        return;
    }
    require(batch->batch_id == text_of(file["batch_id"]), "the batch id as text");
    const bool named
        = file.contains("computer_name") && !file["computer_name"].is_null() && !text_of(file["computer_name"]).empty();
    require(batch->node == (named ? text_of(file["computer_name"]) : DIRECTORY), "the node or else the directory");
    ExchangeRows objects;
    for (const auto& row : file["rows"]) {
        if (row.is_object()) {
            objects.push_back(row);
        }
    }
    require(batch->rows == objects, "the rows are the entries that are objects, in order");

    // Written again as an exporter writes a batch, it reads back unchanged and writes the same
    // text again.
    nlohmann::ordered_json again;
    again["protocol"] = FOLDER_EXCHANGE_PROTOCOL;
    again["batch_id"] = batch->batch_id;
    again["computer_name"] = batch->node;
    again["installation_id"] = "5d1c7f7e-3a0b-4c55-9a8e-1f2d3c4b5a69";
    again["created_at"] = "2026-08-18T14:30:05.123456+02:00";
    again["rows"] = batch->rows;
    const std::string written = row_json_text(again) + "\n";
    const std::optional<FolderBatch> reread = parse_batch_file(written, DIRECTORY);
    require(reread.has_value(), "a written batch reads back");
    require(reread->batch_id == batch->batch_id && reread->node == batch->node, "id and node survive");
    require(row_json_text(reread->rows) == row_json_text(batch->rows), "the rows survive");
}

void check_state(std::string_view content)
{
    const std::set<std::string> ids = read_processed_state(content);

    const auto file = fuzz::parse_or_discard(content);
    std::set<std::string> expected;
    if (file.is_object() && file.contains("processed_batch_ids") && file["processed_batch_ids"].is_array()) {
        for (const auto& id : file["processed_batch_ids"]) {
            expected.insert(text_of(id));
        }
    }
    require(ids == expected, "the identifiers of the list, as text; none from anything else");

    nlohmann::ordered_json state;
    state["processed_batch_ids"] = ids;
    require(read_processed_state(row_json_text(state, 2) + "\n") == ids, "a saved state reads back");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::string content = fuzz::spliced(data, size, SPLICES);

    check_batch(content);
    check_state(content);
    return 0;
}
