// How far the store has taken in the reading journal, kept in its metadata table beside the
// rows, so that a start reads only the lines that follow.

#include "database/measurement_database.h"

#include <nlohmann/json.hpp>

namespace hygrowart {

namespace {
constexpr std::string_view POSITION_KEY = "journal_position";
} // namespace

std::optional<JournalPosition> read_journal_position(SqliteConnection& connection)
{
    const std::optional<std::string> text = read_metadata(connection, POSITION_KEY);
    if (!text) {
        return std::nullopt;
    }
    const nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
    if (!value.is_object()) {
        return std::nullopt;
    }
    const auto journal = value.find("journal");
    const auto offset = value.find("offset");
    const auto digest = value.find("last_line_sha256");
    if (journal == value.end() || !journal->is_string() || offset == value.end() || !offset->is_number_unsigned()
        || digest == value.end() || !digest->is_string()) {
        return std::nullopt; // an unreadable entry counts as none: the journal is read whole once
    }
    return JournalPosition {journal->get<std::string>(), offset->get<std::uint64_t>(), digest->get<std::string>()};
}

void write_journal_position(SqliteConnection& connection, const JournalPosition& position)
{
    const nlohmann::json value
        = {{"journal", position.journal}, {"offset", position.offset}, {"last_line_sha256", position.last_line_sha256}};
    write_metadata(connection, POSITION_KEY, value.dump());
}

bool advance_follows(const std::optional<JournalPosition>& current, const JournalAdvance& advance)
{
    return !advance.after || (current && current->journal == advance.to.journal && current->offset == *advance.after);
}

std::optional<JournalPosition> MeasurementDatabase::journal_position() const
{
    SqliteConnection connection = connect(true);
    return read_journal_position(connection);
}

void MeasurementDatabase::_advance_journal_position(SqliteConnection& connection, const JournalAdvance& advance) const
{
    // A gap before these lines: the next start reads from where the store stands.
    if (advance_follows(read_journal_position(connection), advance)) {
        write_journal_position(connection, advance.to);
    }
}

} // namespace hygrowart
