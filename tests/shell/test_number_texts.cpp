// Every number a user reads keeps its decimal point under a German process locale, where printf
// writes a decimal comma: the live table and reader, the airing notice and its table, and the
// import summary.

#include "common/number_text.h"
#include "sensors/govee_live_reader.h"
#include "shell/import_progress.h"
#include "shell/live_table_rows.h"
#include "shell/ventilation_texts.h"

#include "support/german_locale.h"

#include <gtest/gtest.h>

using namespace hygrowart;
using hygrowart::testing::ScopedGermanLocale;

namespace {

TEST(NumberTexts, KeepTheDecimalPointUnderAGermanLocale)
{
    // The guard stands before all formatting, because the cells, the case texts and both tables
    // below are produced while it is alive. A text built above it would prove nothing about the
    // decimal comma.
    const ScopedGermanLocale german;
    HYGROWART_REQUIRE_GERMAN_LOCALE(german);

    LiveVentilationEvent event;
    event.name = "Bad";
    event.direction = "Fenster geöffnet";
    event.delta_temperature_c = -1.5;
    event.delta_humidity_percent = 5.0;
    event.delta_absolute_humidity_g_m3 = -0.8;

    VentilationEventRow row;
    row.delta_temperature_c = -1.5;
    row.delta_humidity_percent = 5.0;
    row.delta_absolute_humidity_g_m3 = -0.25;
    // Indexes 5, 6 and 7 further down are the three difference columns, in the order temperature,
    // relative humidity, absolute humidity. A new column before them shifts these positions.
    const std::vector<std::string> cells = ventilation_table_cells(row);

    H5075Reading reading;
    reading.address = "A4:C1:38:12:34:56";
    reading.name = "GVH5075_3456";
    reading.temperature_c = -1.5;
    reading.relative_humidity_percent = 48.2;
    reading.battery_percent = 87;

    ImportResult result;
    result.elapsed_seconds = 12.34;

    // The texts are computed while the array is initialised. 9.25 and 44.5 have exact binary
    // values, so they are true ties and go to the even neighbour, 9.2 and 44. The humidity
    // difference 5.0 is "+5" in the notice but "+5.0" in the table.
    const struct {
        const char* what;
        std::string text;
        std::string expected;
    } cases[] = {
        {"live table, halves to even", format_number(9.25, 1), "9.2"},
        {"live table, negative", format_number(-0.04, 1), "-0.0"},
        {"live table, no decimals", format_number(44.5, 0), "44"},
        {"airing notice", ventilation_notice_detail(event),
            "Bad: Fenster geöffnet\nTemperatur -1.5 °C · relative Feuchte +5 %-Pkt. · absolute Feuchte -0.8 g/m³"},
        {"airing table ΔT", cells[5], "-1.50"},
        {"airing table ΔrF", cells[6], "+5.0"},
        {"airing table Δabs", cells[7], "-0.25"},
        {"plain helper with sign", fixed_decimals(0.0, 1, true), "+0.0"},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(entry.text, entry.expected) << entry.what;
    }
    // Searching for a fragment with its padding pins the column widths as well as the points,
    // without fixing the heading.
    const std::string reader_table = format_reading_table({reading});
    EXPECT_NE(reader_table.find(" -1.5 °C    48.2 %   87 %"), std::string::npos) << reader_table;
    const std::string summary = import_summary_text("E-Mail-Import", result);
    EXPECT_NE(summary.find("Dauer: 12.3 s"), std::string::npos) << summary;
}

} // namespace
