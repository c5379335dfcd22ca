// The main window with its live table, driven through its widgets: row texts and headings,
// reachability, sorting by heading clicks, renaming with each answer of the question, the unit
// menu on the temperature heading, the selection across refreshes, the keys and the lazy tabs.

#include "ui/main_window.h"

#include "mock/scripted_ble_scanner.h"
#include "shell/hygrowart_app.h"
#include "shell/live_table_rows.h"
#include "support/scoped_environment.h"
#include "ui/charts/all_metrics_chart.h"
#include "ui/charts/chart_widget.h"
#include "ui/charts/correlation_chart.h"
#include "ui/charts/history_table_model.h"
#include "ui/charts/history_views.h"
#include "ui/column_layout.h"
#include "ui/columns_dialog.h"
#include "ui/desktop_view.h"
#include "ui/live_table_model.h"
#include "ui/wrapped_header_view.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <qcustomplot.h>

#include <gtest/gtest.h>

#include <cmath>

using namespace hygrowart;
using namespace hygrowart::testing;
using namespace std::chrono;

namespace {

// Feeds encoded sensor packets into a real HygrowartApp that lives in a temporary folder with a
// scripted scanner, and checks what the window's table, headings, menus and tabs make of them.
// Readings enter through accept_readings with their source; the live table shows them after
// refresh_table, measured against the fixture's now instead of the system clock. ScriptedPrompts
// answers the dialogs, so a test fills in the answers before the click that asks. Tests that need
// the whole desktop build a DesktopView with a window of its own and leave the fixture's window
// unset.
constexpr const char* KITCHEN = "A4:C1:38:00:00:01";
constexpr const char* CELLAR = "A4:C1:38:00:00:02";
constexpr const char* ATTIC = "A4:C1:38:00:00:03";

const Timestamp NOON = sys_days {2026y / August / 18} + 12h; // 14:00 in Berlin

// Encodes the values as a sensor packet and lets the program's own decoder read them. Temperature
// in tenths times 1000 plus humidity in tenths gives one number in three bytes, high byte first:
// 20.0 °C and 50 % become 200 · 1000 + 500 = 200500, or 03 0F 34. Values are rounded to tenths,
// and since no sign is written the temperature must not be negative.
H5075Reading reading(const char* address, Timestamp moment, double temperature, double humidity,
    std::optional<int> rssi = -60, const char* name = "GVH5075_0001")
{
    const auto packed = static_cast<std::uint32_t>(std::lround(temperature * 10) * 1000 + std::lround(humidity * 10));
    // The byte after the packed number is the battery level, so the readings made here report 80
    // %.
    const std::vector<std::uint8_t> payload = {0x00, static_cast<std::uint8_t>(packed >> 16),
        static_cast<std::uint8_t>(packed >> 8), static_cast<std::uint8_t>(packed), 80, 0x00};
    return decode_h5075_manufacturer_data(payload, address, name, moment, rssi);
}

QStringList strings(std::initializer_list<const char*> texts)
{
    QStringList result;
    for (const char* text : texts) {
        // Read as UTF-8, so expected texts with umlauts or a dash can be written as ordinary
        // literals.
        result << QString::fromUtf8(text);
    }
    return result;
}

// Answers the window's boxes and menus as the test says, and records what was asked.
struct ScriptedPrompts {
    // Unset means that the user closed the name dialog.
    std::optional<QString> text_answer;
    PromptAnswer question_answer = PromptAnswer::yes;
    QString menu_choice; // entry to choose; empty: close the menu
    std::vector<QString> asked_texts;
    std::vector<QString> questions;
    std::vector<QString> informations;
    std::vector<QStringList> menus;
    std::vector<QString> checked_entries;

    // The callbacks keep a pointer to this object, so it has to stay in place and outlive the
    // window that uses them. Changing an answer later still takes effect, because it is read at
    // the moment of the question.
    UserPrompts prompts()
    {
        UserPrompts result;
        result.ask_text = [this](QWidget*, const QString& title, const QString& label, const QString& text) {
            asked_texts.push_back(title + u'|' + label + u'|' + text);
            return text_answer;
        };
        result.ask_yes_no_cancel = [this](QWidget*, const QString& title, const QString&) {
            questions.push_back(title);
            return question_answer;
        };
        result.inform = [this](QWidget*, const QString&, const QString& text) { informations.push_back(text); };
        result.warn = [this](QWidget*, const QString&, const QString& text) { informations.push_back(text); };
        // Stands in for running the menu: it notes the entries and the ticked ones and returns the
        // action whose text equals menu_choice, or null as for a closed menu. The action is not
        // triggered here, so the caller has to act on the returned pointer.
        result.run_menu = [this](QMenu& menu, const QPoint&) -> QAction* {
            QStringList entries;
            QAction* chosen = nullptr;
            for (QAction* action : menu.actions()) {
                if (action->isSeparator()) {
                    continue;
                }
                entries << action->text();
                if (action->isChecked()) {
                    checked_entries.push_back(action->text());
                }
                if (action->text() == menu_choice) {
                    chosen = action;
                }
            }
            menus.push_back(entries);
            return chosen;
        };
        return result;
    }
};

class MainWindowTest : public ::testing::Test {
protected:
    MainWindowTest()
    {
        // Done before the app is created, so that its start already sees the temporary folder.
        _environment.use_program_folders(_folder.path());
        AppEnvironment environment;
        environment.data_folder = _folder.filePath(QStringLiteral("daten"));
        environment.control_folder = _folder.filePath(QStringLiteral("lokal"));
        environment.scanner = std::make_shared<ScriptedBleScanner>();
        app = std::make_unique<HygrowartApp>(std::move(environment));
        // A test goes on once the journal is ready; otherwise its readings could meet an app that
        // is still starting.
        EXPECT_TRUE(app->wait_for_journal(std::chrono::seconds(30)));
    }

    // The window once the readings are in, with "now" one minute after NOON.
    void open_window()
    {
        window = std::make_unique<MainWindow>(*app, answers.prompts());
        // The clock reads the member now, so a test can move time on by assigning it and
        // refreshing. The refresh that follows brings the rows in line with this clock before the
        // window is shown.
        table().set_clock([this] { return now; });
        table().refresh_table();
        window->show();
    }

    LiveTable& table() { return window->live_table(); }
    QTableView* view() { return table().view(); }
    QHeaderView* header() { return view()->horizontalHeader(); }
    // The key has to name an existing column, since the optional is read without a check. The
    // result is the logical index, which stays the same when columns are moved or hidden.
    int logical(std::string_view key) { return static_cast<int>(*live_column_index(key)); }

    QString cell(int row, std::string_view key) const
    {
        // Rows are counted as the table shows them, so the number of a sensor's row changes with
        // sorting; row_of_address finds the current one.
        auto* model = window->live_table().model();
        return model->data(model->index(row, static_cast<int>(*live_column_index(key)))).toString();
    }
    QStringList column_texts(std::string_view key) const
    {
        QStringList texts;
        for (int row = 0; row < window->live_table().model()->rowCount(); ++row) {
            texts << cell(row, key);
        }
        return texts;
    }
    int row_of_address(const char* address) const
    {
        // Gives -1 for a sensor that is not listed.
        return column_texts("address").indexOf(QString::fromLatin1(address));
    }
    QString heading(std::string_view key) const
    {
        return window->live_table().model()->headerData(logical_of(key), Qt::Horizontal).toString();
    }
    static int logical_of(std::string_view key) { return static_cast<int>(*live_column_index(key)); }

    void click_heading(std::string_view key)
    {
        const int section = logical(key);
        // A few pixels inside the section, because a press on its edge is taken as the start of
        // resizing and not as a click that sorts.
        const QPoint position(header()->sectionViewportPosition(section) + 5, header()->height() / 2);
        QTest::mouseClick(header()->viewport(), Qt::LeftButton, {}, position);
    }
    void right_click_heading(std::string_view key)
    {
        const QPoint position(header()->sectionViewportPosition(logical(key)) + 5, header()->height() / 2);
        QContextMenuEvent event(QContextMenuEvent::Mouse, position, header()->viewport()->mapToGlobal(position));
        // sendEvent delivers at once, so a menu has been answered and recorded when this returns.
        QApplication::sendEvent(header()->viewport(), &event);
    }
    void right_click_row(int row)
    {
        const QPoint position = view()->visualRect(view()->model()->index(row, logical("name"))).center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, position, view()->viewport()->mapToGlobal(position));
        QApplication::sendEvent(view()->viewport(), &event);
    }

    QTemporaryDir _folder;
    ScopedEnvironment _environment;
    // The order of the members matters: the window is destroyed before the answers its callbacks
    // point to and before the app it shows. The temporary folder goes last.
    std::unique_ptr<HygrowartApp> app;
    ScriptedPrompts answers;
    std::unique_ptr<MainWindow> window;
    Timestamp now = NOON + 1min;
};

} // namespace

TEST_F(MainWindowTest, RowTextsHeadingsAndAlignment)
{
    // Two sightings ten minutes apart give the 600 seconds in both gap columns. Ten minutes before
    // 12:00 UTC is 13:50 in Berlin's summer time, the expected first sighting.
    app->accept_readings({reading(KITCHEN, NOON - 10min, 19.0, 60.0)}, SOURCE_ADVERTISEMENT);
    app->accept_readings({reading(KITCHEN, NOON, 20.0, 50.0)}, SOURCE_ADVERTISEMENT);
    app->accept_readings({reading(CELLAR, NOON, 12.5, 80.0, std::nullopt, "")}, SOURCE_ADVERTISEMENT);
    // Memory rows do not count as sightings, and a sensor with memory rows only is not listed.
    app->accept_readings({reading(KITCHEN, NOON - 5min, 19.5, 55.0)}, SOURCE_DEVICE_HISTORY);
    app->accept_readings({reading(ATTIC, NOON, 25.0, 40.0)}, SOURCE_DEVICE_HISTORY);
    open_window();

    ASSERT_EQ(table().model()->rowCount(), 2);
    const int kitchen = row_of_address(KITCHEN);
    // The derived columns follow from the newest reading, 20.0 °C and 50 %, and not from the 19.5
    // °C memory row that was handed over later but is five minutes older.
    const std::vector<std::pair<const char*, const char*>> expected
        = {{"status", "Ja"}, {"name", "GVH5075_0001"}, {"model", "GVH5075_0001"}, {"address", KITCHEN},
            {"temperature", "20.0"}, {"humidity", "50"}, {"dew_point", "9.3"}, {"absolute_humidity", "8.6"},
            {"vapor_pressure", "11.7"}, {"battery", "80"}, {"rssi", "-60"}, {"first_seen", "18.08.2026 13:50:00 MESZ"},
            {"sightings", "2"}, {"last_gap", "600"}, {"max_gap", "600"}, {"last_seen", "18.08.2026 14:00:00 MESZ"}};
    for (const auto& [key, text] : expected) {
        EXPECT_EQ(cell(kitchen, key), QString::fromUtf8(text)) << key;
    }
    const int cellar = row_of_address(CELLAR);
    // This sensor was heard once and without a signal strength: a dash stands for the missing
    // value and for the gap, which needs two sightings.
    EXPECT_EQ(cell(cellar, "rssi"), QStringLiteral("–"));
    EXPECT_EQ(cell(cellar, "last_gap"), QStringLiteral("–"));
    EXPECT_EQ(cell(cellar, "sightings"), QStringLiteral("1"));

    EXPECT_EQ(heading("temperature"), QStringLiteral("Temperatur °C"));
    EXPECT_EQ(heading("absolute_humidity"), QStringLiteral("Abs. Feuchte g/m³"));
    auto* model = table().model();
    EXPECT_EQ(model->headerData(logical("rssi"), Qt::Horizontal, LiveTableModel::HeadingTipRole).toString(),
        QStringLiteral("Empfangsstärke; Werte näher an 0 sind stärker"));
    EXPECT_EQ(model->headerData(logical("rssi"), Qt::Horizontal, LiveTableModel::ColumnKeyRole).toString(),
        QStringLiteral("rssi"));
    // The role can also carry vertical flags, so they are masked out before the comparison.
    const auto alignment = [&](std::string_view key) {
        return Qt::Alignment(model->data(model->index(0, logical(key)), Qt::TextAlignmentRole).toInt())
            & Qt::AlignHorizontal_Mask;
    };
    EXPECT_EQ(alignment("temperature"), Qt::AlignRight);
    EXPECT_EQ(alignment("name"), Qt::AlignLeft);
    EXPECT_EQ(view()->columnWidth(logical("absolute_humidity")), 125);
    EXPECT_EQ(table().displayed_columns().size(), LIVE_COLUMN_COUNT);
}

TEST_F(MainWindowTest, ReachableAtTheLimitNotOneSecondLater)
{
    // A stored time below the least the program allows counts as that least, 15 seconds.
    const std::tuple<int, seconds, const char*> cases[]
        = {{150, 150s, "Ja"}, {150, 151s, "Nein"}, {3, 15s, "Ja"}, {3, 16s, "Nein"}};
    app->accept_readings({reading(KITCHEN, NOON, 20.0, 50.0)}, SOURCE_ADVERTISEMENT);
    open_window();
    // One reading is enough: each case sets the limit, moves now away from the reading and
    // refreshes. At 150 s the sensor still counts as reachable, at 151 s no longer, and a stored 3
    // s behaves like 15 s.
    for (const auto& [stored, age, expected] : cases) {
        app->settings().set(settings::reachable_seconds, stored);
        now = NOON + age;
        table().refresh_table();
        EXPECT_EQ(cell(0, "status"), QString::fromUtf8(expected)) << stored << " s, " << age.count() << " s alt";
    }
}

TEST_F(MainWindowTest, TrayTooltipCountsReachableWithTheSameLeastTime)
{
    // Five seconds old: reachable with the least time of 15 s, not with the stored 3 s.
    app->settings().set(settings::reachable_seconds, 3);
    // Uses the system clock because the fixture's now is given to the live table alone. A reading
    // five seconds old leaves ten seconds before the least time of 15 s runs out.
    app->accept_readings({reading(KITCHEN, system_clock::now() - 5s, 20.0, 50.0)}, SOURCE_ADVERTISEMENT);
    DesktopView desktop(*app);
    desktop.update_tray_title();
    EXPECT_TRUE(desktop.tray().tooltip().contains(QStringLiteral("20.0°C"))) << desktop.tray().tooltip().toStdString();
}

TEST_F(MainWindowTest, HeadingClicksSortNumbersTextsAndTimes)
{
    app->accept_readings(
        {reading(KITCHEN, sys_days {2026y / October / 1} + 6h, 20.0, 50.0, -70, "b-sensor")}, SOURCE_ADVERTISEMENT);
    app->accept_readings({reading(CELLAR, sys_days {2026y / September / 2} + 6h, 12.5, 80.0, std::nullopt, "A-sensor")},
        SOURCE_ADVERTISEMENT);
    app->accept_readings(
        {reading(ATTIC, sys_days {2026y / September / 30} + 6h, 25.0, 40.0, -9, "c-sensor")}, SOURCE_ADVERTISEMENT);
    open_window();
    // Initially by name, ascending, case-insensitive.
    EXPECT_EQ(column_texts("name"), (strings({"A-sensor", "b-sensor", "c-sensor"})));

    click_heading("rssi");
    // A missing strength counts as lower than the numbers: first in ascending order, last after
    // the second click on the same heading.
    EXPECT_EQ(column_texts("rssi"), (strings({"–", "-70", "-9"})));
    EXPECT_EQ(header()->sortIndicatorSection(), logical("rssi"));
    click_heading("rssi");
    EXPECT_EQ(column_texts("rssi"), (strings({"-9", "-70", "–"})));
    EXPECT_EQ(header()->sortIndicatorOrder(), Qt::DescendingOrder);

    // By the moment, not by the text that starts with the day: 02.09. < 30.09. < 01.10.
    click_heading("last_seen");
    // A click on another column starts in ascending order again, although the column before was
    // sorted descending.
    EXPECT_FALSE(table().sort_reverse());
    EXPECT_EQ(column_texts("address"), (strings({CELLAR, ATTIC, KITCHEN})));
    click_heading("last_seen");
    EXPECT_EQ(column_texts("address"), (strings({KITCHEN, ATTIC, CELLAR})));
}

TEST_F(MainWindowTest, SelectionIsKeptAcrossRefreshes)
{
    app->accept_readings({reading(KITCHEN, NOON, 20.0, 50.0), reading(CELLAR, NOON, 12.0, 80.0)}, SOURCE_ADVERTISEMENT);
    open_window();
    // By temperature the kitchen with 20.0 °C stands in row 1 under the cellar with 12.0 °C, so
    // the new 5.0 °C moves it to row 0.
    table().sort_by("temperature");
    view()->selectRow(row_of_address(KITCHEN));
    ASSERT_EQ(table().selected_address(), std::string(KITCHEN));

    // The kitchen drops below the cellar; the selection follows the identity, not the row.
    app->accept_readings({reading(KITCHEN, NOON + 1min, 5.0, 50.0)}, SOURCE_ADVERTISEMENT);
    table().refresh_table();
    EXPECT_EQ(row_of_address(KITCHEN), 0);
    EXPECT_EQ(table().selected_address(), std::string(KITCHEN));
    // The selection has to move, not grow: the row the kitchen left is no longer selected.
    EXPECT_EQ(view()->selectionModel()->selectedRows().size(), 1);
}

// Every scan and every batch from another computer refreshes the table; where the user scrolled
// to and the row they selected stay, in both directions.
TEST_F(MainWindowTest, RefreshKeepsTheScrollPositionAndTheSelection)
{
    // Forty rows are more than the window has room for at a height of 620; the addresses end in 10
    // to 49, which keeps them at two digits.
    for (int sensor = 0; sensor < 40; ++sensor) {
        const std::string address = "A4:C1:38:00:01:" + std::to_string(10 + sensor);
        app->accept_readings({reading(address.c_str(), NOON, 20.0 + sensor * 0.1, 50.0)}, SOURCE_ADVERTISEMENT);
    }
    open_window();
    window->resize(900, 620);
    for (std::string_view key : {std::string_view("name"), std::string_view("address")}) {
        header()->resizeSection(logical(key), 400); // wider than the window: it scrolls sideways
    }
    QApplication::processEvents();
    QScrollBar* vertical = view()->verticalScrollBar();
    QScrollBar* horizontal = view()->horizontalScrollBar();
    // Without room to scroll, the positions would stay at 0 and the comparisons below would hold
    // whatever the refresh did.
    ASSERT_GT(vertical->maximum(), 10);
    ASSERT_GT(horizontal->maximum(), 3);
    view()->selectRow(25);
    const std::optional<std::string> selected = table().selected_address();
    // The middle lies away from both ends, so a jump to the top and a jump to the bottom would
    // both be noticed.
    vertical->setValue(vertical->maximum() / 2);
    horizontal->setValue(horizontal->maximum() / 2);
    const int down = vertical->value();
    const int across = horizontal->value();

    // The address is one of the forty, so the refresh changes a row but not their number.
    app->accept_readings({reading("A4:C1:38:00:01:20", NOON + 1min, 21.0, 52.0)}, SOURCE_PEER_PC);
    table().refresh_table();
    QApplication::processEvents();
    EXPECT_EQ(vertical->value(), down);
    EXPECT_EQ(horizontal->value(), across);
    EXPECT_EQ(table().selected_address(), selected);

    // Without a selection as well.
    view()->clearSelection();
    vertical->setValue(vertical->maximum());
    table().refresh_table();
    QApplication::processEvents();
    EXPECT_EQ(vertical->value(), vertical->maximum());
    EXPECT_EQ(horizontal->value(), across);
}

// "Live-Tabelle" is rebuilt with the new rows when it is shown again: the same sensor's sub-tab,
// the same rows in view and the same row selected, though newer rows came in on top.
TEST_F(MainWindowTest, HistoryRebuildKeepsTheSubTabTheRowsInViewAndTheSelection)
{
    // Gives the section a second sub-tab, so a rebuild that fell back to the first one would show
    // the wrong sensor.
    app->accept_readings({reading(KITCHEN, NOON, 20.0, 50.0)}, SOURCE_ADVERTISEMENT);
    for (int minute = 0; minute < 200; ++minute) {
        app->accept_readings(
            {reading(CELLAR, NOON + minutes(minute), 12.0 + minute * 0.01, 80.0)}, SOURCE_ADVERTISEMENT);
    }
    DesktopView desktop(*app);
    MainWindow& main = desktop.window();
    main.resize(1200, 700);
    desktop.show_window();
    AnalysisTabs& notebook = main.notebook();
    notebook.select_section("history");
    QApplication::processEvents();
    ASSERT_TRUE(notebook.select_history_identity(app->registry().active_for_address(CELLAR)->id()));
    QApplication::processEvents();
    // Looked up anew after the rebuild, since the old table belongs to the page that was replaced.
    const auto current_table
        = [&] { return notebook.currentWidget()->findChild<QTabWidget*>()->currentWidget()->findChild<QTableView*>(); };
    QTableView* table = current_table();
    ASSERT_NE(table, nullptr);
    ASSERT_GT(table->verticalScrollBar()->maximum(), 60);
    table->selectRow(70);
    table->verticalScrollBar()->setValue(50);
    const auto text = [](QTableView* view, int row) { return view->model()->index(row, 0).data().toString(); };
    // The newest row is on top: row 50 is minute 149 and row 70 is minute 129. After five more
    // minutes they are rows 55 and 75, so keeping the bare row numbers would show and select other
    // readings.
    const QString top = text(table, 50);
    const QString selected = text(table, 70);
    const int builds = notebook.build_count("history");

    // Another section is shown while the rows arrive, so the rebuild happens on the return.
    notebook.select_section("");
    for (int minute = 200; minute < 205; ++minute) {
        app->accept_readings({reading(CELLAR, NOON + minutes(minute), 14.0, 80.0)}, SOURCE_ADVERTISEMENT);
    }
    notebook.select_section("history");
    QApplication::processEvents();
    ASSERT_EQ(notebook.build_count("history"), builds + 1);
    table = current_table();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->model()->rowCount(), 205);
    EXPECT_EQ(text(table, table->verticalScrollBar()->value()), top);
    const QModelIndexList rows = table->selectionModel()->selectedRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(text(table, rows.first().row()), selected);
}

TEST(WindowGeometry, FirstOpeningTakesAShareOfTheScreenASavedOneStaysOnIt)
{
    struct Case {
        const char* what;
        const char* geometry;
        QRect available;
        QRect expected;
    };
    const QRect full_hd(0, 0, 1920, 1040);
    // A default size takes 80 % of the width and 85 % of the height, centred: 1920 · 0.8 = 1536
    // leaves 384, so 192 on the left; 1040 · 0.85 = 884 leaves 156, so 78 above. The screen's own
    // offset is added, as 1920 + 256 = 2176 shows for the second one. On 1280 × 680 the shares
    // would be 1024 × 578, so 1080 × 620 is used instead.
    const std::vector<Case> cases = {
        {"default size: 80 % × 85 %, centred", "1080x620", full_hd, QRect(192, 78, 1536, 884)},
        {"nothing readable", "groß", full_hd, QRect(192, 78, 1536, 884)},
        {"second screen to the right", "1080x620", QRect(1920, 0, 2560, 1400), QRect(2176, 105, 2048, 1190)},
        {"small laptop: the default size at least", "1080x620", QRect(0, 0, 1280, 680), QRect(100, 30, 1080, 620)},
        {"tiny screen: within it", "1080x620", QRect(0, 0, 1024, 600), QRect(8, 20, 1008, 560)},
        {"saved geometry wins", "1200x700+100+50", full_hd, QRect(100, 50, 1200, 700)},
        {"saved on a larger screen: fitted and moved onto it", "2500x1400+3000-20", full_hd, QRect(0, 0, 1904, 1000)},
        {"saved partly off the right edge", "1200x700+1500+600", full_hd, QRect(704, 300, 1200, 700)},
    };
    for (const Case& c : cases) {
        // A window is kept 16 pixels below the screen's width and 40 below its height: 2500 × 1400
        // shrinks to 1904 × 1000. One that would stick out is moved back, to x = 1920 − 1200 − 16
        // = 704 and y = 1040 − 700 − 40 = 300.
        EXPECT_EQ(window_rect_for(QString::fromUtf8(c.geometry), c.available), c.expected) << c.what;
    }
}

TEST_F(MainWindowTest, RenameWithoutSelectionAsksToSelect)
{
    app->accept_readings({reading(KITCHEN, NOON, 20.0, 50.0)}, SOURCE_ADVERTISEMENT);
    open_window();
    table().rename_selected();
    EXPECT_EQ(answers.informations, (std::vector<QString> {QStringLiteral("Bitte zuerst ein Gerät markieren.")}));
    EXPECT_TRUE(answers.asked_texts.empty());
}

TEST_F(MainWindowTest, RenameYesKeepsTheIdentity)
{
    app->accept_readings({reading(KITCHEN, NOON, 20.0, 50.0)}, SOURCE_ADVERTISEMENT);
    open_window();
    view()->selectRow(0);
    const std::string identity = *table().selected_identity_id();
    // The blanks around the name have to be gone in the table and in the settings.
    answers.text_answer = QStringLiteral("  Küche  ");
    answers.question_answer = PromptAnswer::yes;
    // Marked fresh first, so that the stale mark checked at the end comes from the rename and not
    // from the reading.
    app->mark_fresh("history");

    // F2 on the table starts the rename.
    QKeyEvent f2(QEvent::KeyPress, Qt::Key_F2, Qt::NoModifier);
    QApplication::sendEvent(view(), &f2);

    ASSERT_EQ(answers.asked_texts.size(), 1U);
    // The dialog starts with the current name, here the one the sensor sends, and its label names
    // the address.
    EXPECT_EQ(answers.asked_texts[0],
        QStringLiteral("Gerät benennen|Name für %1:|GVH5075_0001").arg(QString::fromLatin1(KITCHEN)));
    EXPECT_EQ(answers.questions, (std::vector<QString> {QStringLiteral("Bisherige Daten verwenden?")}));
    ASSERT_EQ(table().model()->rowCount(), 1);
    EXPECT_EQ(cell(0, "name"), QStringLiteral("Küche"));
    EXPECT_EQ(table().selected_identity_id(), identity);
    // Answering yes keeps the old readings under the new name, so the registry still holds one
    // identity and its id is unchanged.
    EXPECT_EQ(app->registry().identities(true).size(), 1U);
    EXPECT_EQ(app->settings().get(settings::device_names).value(KITCHEN, ""), "Küche");
    EXPECT_TRUE(app->is_stale("history"));
}

TEST_F(MainWindowTest, RenameNoArchivesTheOldIdentity)
{
    // The registry starts the new identity at the real "now", so the readings lie around it.
    const Timestamp recent = floor<seconds>(system_clock::now());
    // Two minutes ahead, so that the reading at recent + 1min further down is already past for the
    // table and one minute old.
    now = recent + 2min;
    app->accept_readings({reading(KITCHEN, recent - 1h, 20.0, 50.0)}, SOURCE_ADVERTISEMENT);
    open_window();
    view()->selectRow(0);
    const std::string old_identity = *table().selected_identity_id();
    answers.text_answer = QStringLiteral("Bad");
    answers.question_answer = PromptAnswer::no;
    table().rename_selected();

    // The new identity has no live rows yet, so only the archived one is listed, italic grey.
    ASSERT_EQ(table().model()->rowCount(), 1);
    EXPECT_EQ(cell(0, "status"), QStringLiteral("Alt"));
    EXPECT_EQ(table().selected_identity_id(), old_identity);
    const QModelIndex index = table().model()->index(0, 0);
    EXPECT_TRUE(table().model()->data(index, Qt::FontRole).value<QFont>().italic());
    EXPECT_EQ(table().model()->data(index, Qt::ForegroundRole).value<QColor>(), QColor(0x66, 0x66, 0x66));
    // The address now belongs to a new identity, while the selected row is still the archived one.
    const auto active = app->registry().active_for_address(KITCHEN);
    ASSERT_TRUE(active);
    EXPECT_NE(active->id(), old_identity);
    EXPECT_EQ(app->settings().get(settings::device_names).value(KITCHEN, ""), "Bad");

    // Its first reading lists it beside the old one.
    app->accept_readings({reading(KITCHEN, recent + 1min, 21.0, 50.0)}, SOURCE_ADVERTISEMENT);
    table().refresh_table();
    ASSERT_EQ(table().model()->rowCount(), 2);
    // The later reading lies after the start of the new identity and counts for it alone: one
    // sighting in each row, none moved over from the old one.
    EXPECT_EQ(column_texts("name"), (strings({"Bad", "GVH5075_0001"})));
    EXPECT_EQ(column_texts("status"), (strings({"Ja", "Alt"})));
    EXPECT_EQ(column_texts("sightings"), (strings({"1", "1"})));
}

TEST_F(MainWindowTest, RenameCancelAndUnchangedNamesChangeNothing)
{
    app->accept_readings({reading(KITCHEN, NOON, 20.0, 50.0)}, SOURCE_ADVERTISEMENT);
    open_window();
    view()->selectRow(0);
    // A real change that is called off at the second question, so both the name dialog and the
    // question have been passed through.
    answers.text_answer = QStringLiteral("Garage");
    answers.question_answer = PromptAnswer::cancel;
    table().rename_selected();
    EXPECT_EQ(answers.questions.size(), 1U);
    EXPECT_EQ(cell(0, "name"), QStringLiteral("GVH5075_0001"));
    EXPECT_EQ(app->registry().identities(true).size(), 1U);

    // A closed dialog, a name of blanks and the current name with blanks around it: none of them
    // changes anything, so the question about the old data must not come up. The count stays at
    // the one from the cancelled attempt.
    for (const std::optional<QString>& text : {std::optional<QString>(), std::optional<QString>(QStringLiteral("   ")),
             std::optional<QString>(QStringLiteral(" GVH5075_0001 "))}) {
        answers.text_answer = text;
        table().rename_selected();
    }
    EXPECT_EQ(answers.questions.size(), 1U); // never asked again
    EXPECT_EQ(app->registry().display_name(app->registry().identities(true)[0]), "GVH5075_0001");
}

TEST_F(MainWindowTest, UnitMenuOnTheTemperatureHeadingOnly)
{
    app->accept_readings({reading(KITCHEN, NOON, 20.0, 50.0)}, SOURCE_ADVERTISEMENT);
    open_window();

    // The scripted menu records a call even without an entry to choose, so an empty list shows
    // that no menu was opened.
    right_click_heading("name");
    EXPECT_TRUE(answers.menus.empty());

    // Moved to the front by the column choice, the temperature heading still has the menu.
    table().display_columns({"temperature", "status", "name", "dew_point"});
    EXPECT_EQ(table().displayed_columns(), (std::vector<std::string> {"temperature", "status", "name", "dew_point"}));
    answers.menu_choice = QStringLiteral("Fahrenheit (°F)");
    right_click_heading("temperature");
    ASSERT_EQ(answers.menus.size(), 1U);
    EXPECT_EQ(answers.menus[0], (strings({"Celsius (°C)", "Fahrenheit (°F)", "Kelvin (K)"})));
    EXPECT_EQ(answers.checked_entries, (std::vector<QString> {QStringLiteral("Celsius (°C)")}));
    EXPECT_EQ(heading("temperature"), QStringLiteral("Temperatur °F"));
    EXPECT_EQ(cell(0, "temperature"), QStringLiteral("68.0"));
    EXPECT_EQ(cell(0, "dew_point"), QStringLiteral("9.3")); // stays °C
    EXPECT_EQ(app->settings().get(settings::temperature_unit), "F");

    answers.menu_choice = QStringLiteral("Kelvin (K)");
    right_click_heading("temperature");
    // checked_entries collects over both menus, so the last entry is the one ticked in the second.
    EXPECT_EQ(answers.checked_entries.back(), QStringLiteral("Fahrenheit (°F)"));
    EXPECT_EQ(heading("temperature"), QStringLiteral("Temperatur K"));
    // 20.0 + 273.15 is held as a number just below 293.15 and is therefore shown as 293.1.
    EXPECT_EQ(cell(0, "temperature"), QStringLiteral("293.1"));

    table().set_temperature_unit(QStringLiteral("X")); // ignored
    EXPECT_EQ(app->settings().get(settings::temperature_unit), "K");
}

TEST_F(MainWindowTest, RowContextMenuSelectsTheRowAndRenames)
{
    app->accept_readings({reading(KITCHEN, NOON, 20.0, 50.0), reading(CELLAR, NOON, 12.0, 80.0)}, SOURCE_ADVERTISEMENT);
    open_window();
    answers.menu_choice = QStringLiteral("Gerät benennen…");
    answers.text_answer = QStringLiteral("Vorrat");
    // No row is selected beforehand: the right click has to select the cellar first, or the rename
    // would ask for a device to be marked. The question about the old data gets the default answer
    // yes.
    right_click_row(row_of_address(CELLAR));
    ASSERT_EQ(answers.menus.size(), 1U);
    EXPECT_EQ(answers.menus[0],
        (strings({"Live-Tabelle", "Live-Grafik", "Gerät benennen…", "Geräteinformationen…", "Gerätespeicher lesen…",
            "Automatisches Nachladen: keines geplant", "Jetzt aktualisieren"})));
    EXPECT_EQ(cell(row_of_address(CELLAR), "name"), QStringLiteral("Vorrat"));
    EXPECT_EQ(table().selected_address(), std::string(CELLAR));
}

TEST_F(MainWindowTest, DoubleClickOpensTheIdentitysHistoryTab)
{
    // Registry order is the order of first sight.
    app->accept_readings(
        {reading(KITCHEN, NOON - 1min, 20.0, 50.0), reading(CELLAR, NOON, 12.0, 80.0)}, SOURCE_ADVERTISEMENT);
    std::vector<std::string> built_for;
    open_window();
    // Set before the section is first shown, so labels take the place of the real tables and
    // built_for records the pages in their order.
    window->notebook().set_tab_factory("history", [&](const TabRequest& request) {
        built_for.push_back(request.identity->address());
        return new QLabel(QString::fromStdString(request.identity->address()), request.parent);
    });
    const int cellar = row_of_address(CELLAR);
    const QPoint position = view()->visualRect(table().model()->index(cellar, logical("name"))).center();
    // The event sequence of a double-click: press, release, then press again as a double-click.
    QTest::mouseClick(view()->viewport(), Qt::LeftButton, {}, position);
    QMouseEvent press(QEvent::MouseButtonPress, position, view()->viewport()->mapToGlobal(position), Qt::LeftButton,
        Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view()->viewport(), &press);
    QMouseEvent double_click(QEvent::MouseButtonDblClick, position, view()->viewport()->mapToGlobal(position),
        Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view()->viewport(), &double_click);

    EXPECT_EQ(window->notebook().tabText(window->notebook().currentIndex()), QStringLiteral("Live-Tabelle"));
    // The kitchen's page is built first because its sub-tab comes first and is current when the
    // section opens; the cellar's follows when the double-click selects it.
    EXPECT_EQ(built_for, (std::vector<std::string> {KITCHEN, CELLAR}));
    auto* inner = window->notebook().currentWidget()->findChild<QTabWidget*>();
    ASSERT_NE(inner, nullptr);
    ASSERT_EQ(inner->count(), 2);
    EXPECT_EQ(inner->currentWidget()->findChild<QLabel*>()->text(), QString::fromLatin1(CELLAR));
}

TEST_F(MainWindowTest, TabsAreBuiltOnlyWhenShownAndStale)
{
    app->accept_readings({reading(KITCHEN, NOON, 20.0, 50.0)}, SOURCE_ADVERTISEMENT);
    open_window();
    AnalysisTabs& notebook = window->notebook();
    EXPECT_EQ(notebook.count(), 9);
    int built = 0;
    // The factory counts its own calls, so built tells how often the page was really made.
    notebook.set_tab_factory("ventilation", [&](const TabRequest& request) {
        ++built;
        EXPECT_EQ(request.identities.size(), 1U);
        return new QLabel(QStringLiteral("Lüftung"), request.parent);
    });
    EXPECT_EQ(notebook.build_count("ventilation"), 0);

    notebook.select_section("ventilation");
    notebook.select_section("");
    notebook.select_section("ventilation");
    // Leaving and coming back builds nothing as long as no reading has come in.
    EXPECT_EQ(built, 1);

    // New readings make it stale; shown already, it waits until it is selected again.
    app->accept_readings({reading(KITCHEN, NOON + 1min, 20.5, 50.0)}, SOURCE_ADVERTISEMENT);
    EXPECT_EQ(built, 1);
    notebook.select_section("");
    notebook.select_section("ventilation");
    EXPECT_EQ(built, 2);

    // A tab without a factory shows its placeholder.
    notebook.select_section("correlations");
    EXPECT_EQ(notebook.currentWidget()->findChild<QLabel*>()->text(), AnalysisTabs::PLACEHOLDER);
}

TEST_F(MainWindowTest, LiveButtonDrawsOnlyTheSelectedChart)
{
    // Registry order is the order of first sight.
    app->accept_readings(
        {reading(KITCHEN, NOON - 1min, 20.0, 50.0), reading(CELLAR, NOON, 12.0, 80.0)}, SOURCE_ADVERTISEMENT);
    open_window();
    std::vector<std::string> drawn;
    window->notebook().set_tab_factory("charts", [&](const TabRequest& request) {
        // A request without an identity is the page for all devices.
        drawn.push_back(request.identity ? request.identity->address() : "alle");
        return new QLabel(request.parent);
    });
    window->open_source_view(QStringLiteral("live"));
    QApplication::processEvents();
    EXPECT_EQ(drawn, (std::vector<std::string> {KITCHEN}));
    auto* inner = window->notebook().currentWidget()->findChild<QTabWidget*>();
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->tabText(inner->count() - 1), QStringLiteral("Alle Geräte"));
    inner->setCurrentIndex(inner->count() - 1);
    inner->setCurrentIndex(0);
    // Going back to the first page adds nothing: it was drawn before and is still fresh.
    EXPECT_EQ(drawn, (std::vector<std::string> {KITCHEN, "alle"}));
}

TEST_F(MainWindowTest, HistoryTablesWrapTheirHeadingsAndTakePartInOptimalWidth)
{
    app->accept_readings(
        {reading(KITCHEN, NOON - 1min, 20.0, 50.0), reading(CELLAR, NOON, 12.0, 80.0)}, SOURCE_ADVERTISEMENT);
    DesktopView desktop(*app);
    MainWindow& main = desktop.window();
    main.resize(1200, 800);
    desktop.show_window();
    main.notebook().select_section("history");
    auto* tabs = main.notebook().currentWidget()->findChild<QTabWidget*>();
    ASSERT_NE(tabs, nullptr);
    ASSERT_EQ(tabs->count(), 2);
    auto* table = tabs->widget(0)->findChild<QTableView*>();
    ASSERT_NE(table, nullptr);
    QApplication::processEvents(); // laid out and fitted to its contents once idle

    auto* header = qobject_cast<WrappedHeaderView*>(table->horizontalHeader());
    ASSERT_NE(header, nullptr);
    const std::vector<std::string> keys = HistoryTableModel::column_keys();
    ASSERT_EQ(keys.size(), static_cast<std::size_t>(header->count()));
    EXPECT_EQ(header->logical_index_of("vapor"), HistoryTableModel::VAPOR);
    // A narrow column wraps its heading and the heading row grows with it.
    header->resizeSection(
        HistoryTableModel::VAPOR, HEADING_WRAP_MARGIN + header->fontMetrics().horizontalAdvance(QStringLiteral("hPa")));
    // The section has room for hPa plus the margin, so the longer heading has to break; a line
    // feed marks the break.
    EXPECT_TRUE(header->wrapped_heading(HistoryTableModel::VAPOR).contains(u'\n'))
        << header->wrapped_heading(HistoryTableModel::VAPOR).toStdString();
    EXPECT_GT(header->line_count(), 1);

    const auto widths = [&] {
        std::vector<int> result;
        for (int column = 0; column < header->count(); ++column) {
            result.push_back(header->sectionSize(column));
        }
        return result;
    };
    // Taken after the narrowing above, so the reset has to bring back the widths as they were left
    // by hand, including the narrow column.
    const std::vector<int> before = widths();
    auto* button = main.findChild<QPushButton*>(QStringLiteral("optimal_width_button"));
    ASSERT_NE(button, nullptr);
    button->click();
    EXPECT_EQ(button->text(), QStringLiteral("Breiten zurücksetzen"));
    const std::vector<int> fitted = widths();
    EXPECT_NE(fitted, before);
    int total = 0;
    for (std::size_t column = 0; column < fitted.size(); ++column) {
        // No column may fall below the minimum for its key, even though all of them compete for
        // the same viewport.
        EXPECT_GE(fitted[column], _minimum_column_width(keys[column])) << keys[column];
        total += fitted[column];
    }
    // The columns fill the viewport but for 4 pixels, so no sideways scrolling is needed.
    EXPECT_EQ(total, table->viewport()->width() - 4);
    EXPECT_GE(fitted[HistoryTableModel::TIME], 110); // the time column's own minimum

    button->click();
    EXPECT_EQ(button->text(), QStringLiteral("Optimale Breite"));
    EXPECT_EQ(widths(), before);
}

TEST_F(MainWindowTest, HeaderButtonsAndMenus)
{
    open_window();
    EXPECT_EQ(window->status_line(StatusLine::proxy), QStringLiteral("ESPHome-Proxy: deaktiviert"));
    QStringList labels;
    for (QPushButton* button : window->findChildren<QPushButton*>()) {
        // Buttons without a tooltip are passed over; the others are compared in the order of the
        // widget tree.
        if (!button->toolTip().isEmpty()) {
            labels << button->text();
        }
    }
    EXPECT_EQ(labels,
        (strings({"Jetzt aktualisieren", "Geräte", "Gerät benennen", "Live", "Smartphone", "E-Mail", "Datenbank",
            "Importieren…", "Gerätespeicher lesen", "Spalten…", "Optimale Breite"})));

    // The seams: an action that is set runs with the live table; the label can change.
    QTableView* asked_for = nullptr;
    // Replaces the dialog by a note of the table it would have been opened for.
    window->actions().columns_dialog = [&](QTableView* table) { asked_for = table; };
    for (QPushButton* button : window->findChildren<QPushButton*>()) {
        if (button->text() == QStringLiteral("Spalten…")) {
            button->click();
        }
    }
    EXPECT_EQ(asked_for, view());
    window->set_optimal_width_label(QStringLiteral("Breiten zurücksetzen"));
    EXPECT_EQ(window->findChild<QPushButton*>(QStringLiteral("optimal_width_button"))->text(),
        QStringLiteral("Breiten zurücksetzen"));

    QStringList menus;
    for (QAction* action : window->menuBar()->actions()) {
        menus << action->text();
    }
    EXPECT_EQ(menus, (strings({"App", "Ansicht", "Hilfe"})));
    const QList<QAction*> app_entries = window->menuBar()->actions()[0]->menu()->actions();
    EXPECT_EQ(app_entries[0]->shortcut(), QKeySequence(Qt::Key_F5));
}

TEST_F(MainWindowTest, AnotherHeadingKeepsSortingAndTheDisplayedColumns)
{
    app->accept_readings(
        {reading(KITCHEN, NOON, 20.0, 50.0, -80), reading(CELLAR, NOON, 12.0, 80.0, -50)}, SOURCE_ADVERTISEMENT);
    open_window();
    table().display_columns({"status", "rssi", "name"});
    // Set by hand on the old header, so the new one can have it only if the widths are carried
    // over.
    view()->setColumnWidth(logical("rssi"), 140);
    auto* replacement = new QHeaderView(Qt::Horizontal);
    table().install_header(replacement);
    ASSERT_EQ(header(), replacement);
    EXPECT_EQ(table().displayed_columns(), (std::vector<std::string> {"status", "rssi", "name"}));
    EXPECT_EQ(view()->columnWidth(logical("rssi")), 140);
    // Sorts only if the clicks of the new header are connected to the table again.
    click_heading("rssi");
    EXPECT_EQ(table().sort_column(), "rssi");
    EXPECT_EQ(column_texts("rssi"), strings({"-80", "-50"}));
    answers.menu_choice = QStringLiteral("Kelvin (K)");
    // The temperature column was hidden while the headers were exchanged, so this covers the width
    // and the unit menu of a column that the new header had not shown yet.
    table().display_columns({"temperature", "name"});
    right_click_heading("temperature");
    EXPECT_EQ(view()->columnWidth(logical("temperature")), 108); // hidden before: its width at start
    EXPECT_EQ(heading("temperature"), QStringLiteral("Temperatur K"));
}

TEST_F(MainWindowTest, LiveViewsDrawEveryChartTabFromTheAppsRows)
{
    // An hour of minute readings of two sensors that rise and fall against each other.
    std::vector<H5075Reading> readings;
    for (int minute = 0; minute < 60; ++minute) {
        // Both sensors follow the same wave with opposite signs, which gives their temperatures
        // the strongly negative correlation checked further down.
        const double wave = std::sin(minute / 9.0);
        readings.push_back(reading(KITCHEN, NOON - 60min + minutes(minute), 20.0 + wave, 50.0 - 5 * wave));
        readings.push_back(reading(CELLAR, NOON - 60min + minutes(minute), 12.0 - wave, 80.0 + 5 * wave));
    }
    app->accept_readings(readings, SOURCE_ADVERTISEMENT);
    open_window();
    window->resize(1200, 900);
    AnalysisTabs& notebook = window->notebook();
    // The scan interval is passed as a function, so the views can ask for the current setting
    // instead of a copy taken now.
    install_live_views(notebook, app->registry(), app->row_source(),
        [this] { return app->settings().get(settings::scan_interval_seconds); });
    const auto inner_tabs = [&] { return notebook.currentWidget()->findChild<QTabWidget*>(); };
    // An ASSERT in here leaves the lambda, not the test. An empty message and at least one
    // plottable show that there is a drawing; rendering it to an image then runs the paint code as
    // well.
    const auto expect_drawn = [](ChartWidget* chart, const QString& where) {
        ASSERT_NE(chart, nullptr) << where.toStdString();
        EXPECT_TRUE(chart->message().isEmpty()) << where.toStdString() << ": " << chart->message().toStdString();
        EXPECT_GT(chart->plot()->plottableCount(), 0) << where.toStdString();
        const QImage image = chart->render_image(QSize(800, 600));
        EXPECT_FALSE(image.isNull()) << where.toStdString();
    };

    notebook.select_section("history");
    QTabWidget* tables = inner_tabs();
    ASSERT_NE(tables, nullptr);
    ASSERT_EQ(tables->count(), 2);
    for (int tab = 0; tab < 2; ++tab) {
        auto* table = tables->widget(tab)->findChild<QTableView*>();
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->model()->rowCount(), 60);
    }

    notebook.select_section("charts");
    QApplication::processEvents();
    QTabWidget* charts = inner_tabs();
    ASSERT_NE(charts, nullptr);
    ASSERT_EQ(charts->count(), 3);
    for (int tab = 0; tab < 2; ++tab) {
        charts->setCurrentIndex(tab);
        auto* chart = charts->widget(tab)->findChild<ChartWidget*>();
        expect_drawn(chart, charts->tabText(tab));
        EXPECT_EQ(chart->plot()->axisRects().size(), 7);
    }
    charts->setCurrentIndex(2);
    auto* all_devices = charts->widget(2)->findChild<AllMetricsChart*>();
    ASSERT_NE(all_devices, nullptr);
    expect_drawn(all_devices->chart(), QStringLiteral("Alle Geräte"));
    EXPECT_EQ(all_devices->chart()->plot()->graphCount(), 2);

    notebook.select_section("all_metrics");
    auto* metrics = notebook.currentWidget()->findChild<AllMetricsView*>();
    ASSERT_NE(metrics, nullptr);
    ASSERT_GT(metrics->count(), 0);
    for (int tab = 0; tab < metrics->count(); ++tab) {
        // Pages are filled when they are shown, so each is selected and the events are run before
        // its contents are looked up.
        metrics->setCurrentIndex(tab);
        QApplication::processEvents();
        auto* chart = qobject_cast<AllMetricsChart*>(metrics->contents(tab));
        ASSERT_NE(chart, nullptr) << metrics->tabText(tab).toStdString();
        expect_drawn(chart->chart(), metrics->tabText(tab));
    }

    notebook.select_section("correlations");
    auto* correlations = notebook.currentWidget()->findChild<CorrelationView*>();
    ASSERT_NE(correlations, nullptr);
    ASSERT_GT(correlations->count(), 0);
    for (int tab = 0; tab < correlations->count(); ++tab) {
        correlations->setCurrentIndex(tab);
        QApplication::processEvents();
        auto* chart = qobject_cast<CorrelationChart*>(correlations->contents(tab));
        ASSERT_NE(chart, nullptr) << correlations->tabText(tab).toStdString();
        ASSERT_NE(chart->chart(), nullptr);
        EXPECT_FALSE(chart->chart()->render_image(QSize(700, 600)).isNull());
    }
    // Temperature: the two sensors move against each other.
    const auto& matrix = qobject_cast<CorrelationChart*>(correlations->contents(0))->matrix();
    ASSERT_EQ(matrix.size(), 2U);
    ASSERT_TRUE(matrix.cell(0, 1).r);
    // The two temperatures add up to about 32 °C in each minute, so r lies close to −1, and −0.9
    // leaves room for rounding. Both sensors have a value in each minute, which makes 60 pairs.
    EXPECT_LT(*matrix.cell(0, 1).r, -0.9);
    EXPECT_EQ(matrix.cell(0, 1).count, 60U);

    // Rows that arrive later are appended; the next rebuild groups them again by index.
    app->accept_readings({reading(KITCHEN, NOON, 21.0, 49.0)}, SOURCE_ADVERTISEMENT);
    notebook.select_section("history");
    QStringList newest;
    int rows = 0;
    for (int tab = 0; tab < inner_tabs()->count(); ++tab) {
        auto* table = inner_tabs()->widget(tab)->findChild<QTableView*>();
        ASSERT_NE(table, nullptr);
        rows += table->model()->rowCount();
        // Row 0 is the newest and column 4 the temperature, so 21.0 has to turn up for one of the
        // two sensors.
        newest << table->model()->data(table->model()->index(0, 4)).toString();
    }
    // The cellar still has its 60 rows and the kitchen one more: 60 + 61 = 121.
    EXPECT_EQ(rows, 121);
    EXPECT_TRUE(newest.contains(QStringLiteral("21.0"))) << newest.join(u' ').toStdString();
}

TEST_F(MainWindowTest, ErrorsOfMenuEntriesAndDialogsShowTheBoxAndTheProgramGoesOn)
{
    DesktopView desktop(*app);
    desktop.show_window();
    MainWindow& main = desktop.window();
    // Boxes are found by object name below the window, while they are still open; this works
    // because showing one does not block the test.
    const auto error_boxes = [&] { return main.findChildren<QMessageBox*>(QStringLiteral("unexpected_error_box")); };
    const auto close_boxes = [&] {
        for (QMessageBox* box : error_boxes()) {
            box->close();
            // Deleted at once and not left to the event loop, since the next count would still
            // find a closed box among the window's children.
            delete box;
        }
    };

    // Stands in for an export that fails inside a menu action. The exception has to end in a box
    // and must not come out of trigger().
    main.actions().export_csv = [] { throw std::runtime_error("Die Datei wird von einem anderen Programm benutzt."); };
    QAction* export_entry = nullptr;
    for (QAction* action : main.menuBar()->actions()[0]->menu()->actions()) {
        if (action->text() == QStringLiteral("Verlauf als CSV exportieren…")) {
            export_entry = action;
        }
    }
    ASSERT_NE(export_entry, nullptr);
    export_entry->trigger();
    ASSERT_EQ(error_boxes().size(), 1);
    EXPECT_EQ(error_boxes()[0]->text(),
        QStringLiteral("Unerwarteter Fehler:\nDie Datei wird von einem anderen Programm benutzt."));
    EXPECT_TRUE(error_boxes()[0]->isVisible());
    EXPECT_TRUE(main.isVisible());
    close_boxes();

    // The columns dialog's save, with a folder where settings.json should be replaced.
    const QString settings_file = QDir(app->data_folder()).filePath(QStringLiteral("settings.json"));
    QFile::remove(settings_file);
    // A folder with something in it under the file's name makes the save fail, since a file cannot
    // take its place.
    ASSERT_TRUE(QDir().mkpath(settings_file + QStringLiteral("/inhalt")));
    for (QPushButton* button : main.findChildren<QPushButton*>()) {
        if (button->text() == QStringLiteral("Spalten…")) {
            button->click();
        }
    }
    auto* dialog = main.findChild<ColumnsDialog*>();
    ASSERT_NE(dialog, nullptr);
    dialog->apply_button()->click();
    ASSERT_EQ(error_boxes().size(), 1);
    EXPECT_TRUE(error_boxes()[0]->text().startsWith(QStringLiteral("Unerwarteter Fehler:\n")));
    EXPECT_TRUE(dialog->isVisible()); // the choice is still there to try again
    EXPECT_TRUE(main.isVisible());
    close_boxes();
    dialog->close();
}

namespace {

// Ten sensors named as they name themselves, heard twice, one of them archived by a rename.
void hear_ten_sensors(HygrowartApp& app)
{
    for (int sensor = 0; sensor < 10; ++sensor) {
        // The last two parts run from 10 to 19 and from 70 to 79, so the addresses have their full
        // width and no two are alike. The names end in 3400 to 3553, four digits as in the other
        // tests.
        const std::string address = "A4:C1:38:5E:" + std::to_string(10 + sensor) + ":" + std::to_string(70 + sensor);
        const std::string name = "GVH5075_" + std::to_string(3400 + sensor * 17);
        for (int time = 0; time < 2; ++time) {
            // The sensors were heard 0 to 63 minutes ago, seven minutes apart. The second packet
            // follows the first by one second, which gives each sensor a gap to show.
            app.accept_readings({reading(address.c_str(), system_clock::now() - minutes(7 * sensor) + seconds(time),
                                    18.0 + sensor * 0.7, 40.0 + sensor * 5, -50 - sensor * 3, name.c_str())},
                SOURCE_ADVERTISEMENT);
        }
    }
}

} // namespace

// The live table as it opens and after "Optimale Breite": names, addresses and times whole, no
// sideways scrolling, numbers no wider than their headings need once wrapped.
TEST_F(MainWindowTest, LiveTableFitsTenSensorsWithEveryTextWhole)
{
    hear_ten_sensors(*app);
    // The same app is shown twice, each time in a new DesktopView, so the columns are fitted
    // afresh for each width.
    for (const int width : {1280, 1600}) {
        SCOPED_TRACE(width);
        DesktopView desktop(*app);
        MainWindow& main = desktop.window();
        main.resize(width, 800);
        desktop.show_window();
        QApplication::processEvents();
        QApplication::processEvents();
        QTableView* live = main.live_table().view();
        auto* wrapped = qobject_cast<WrappedHeaderView*>(live->horizontalHeader());
        ASSERT_NE(wrapped, nullptr);
        ASSERT_EQ(live->model()->rowCount(), 10);
        const QFontMetrics heading_metrics(wrapped->font());
        // Run after opening, after a refresh and after the optimal width with the same demands: a
        // refresh must not undo the fit, and the button must not cut off a text.
        const auto check = [&](const char* when) {
            SCOPED_TRACE(when);
            EXPECT_EQ(live->horizontalScrollBar()->maximum(), 0);
            for (const std::string& key : main.live_table().displayed_columns()) {
                const int column = logical_of(key);
                const int section = wrapped->sectionSize(column);
                const bool text
                    = key == "name" || key == "model" || key == "address" || key == "first_seen" || key == "last_seen";
                // The five text columns named above have to show their cells whole; for the others
                // the loop ends before its first row.
                for (int row = 0; text && row < live->model()->rowCount(); ++row) {
                    const QString cell = live->model()->index(row, column).data().toString();
                    EXPECT_GE(section, live->fontMetrics().horizontalAdvance(cell) + 7) << cell.toStdString();
                }
                const QStringList lines = wrapped->wrapped_heading(column).split(u'\n');
                // A heading may take up to three lines, and each line has to fit into the section
                // less the margin, so no word is cut off.
                EXPECT_LE(lines.size(), 3) << key;
                for (const QString& line : lines) {
                    EXPECT_LE(heading_metrics.horizontalAdvance(line), section - HEADING_WRAP_MARGIN) << key;
                }
            }
            // Two digits of humidity take less room than a name.
            EXPECT_LT(wrapped->sectionSize(logical_of("humidity")), wrapped->sectionSize(logical_of("name")));
        };
        check("opened");
        main.live_table().refresh_table();
        check("refreshed");
        auto* button = main.findChild<QPushButton*>(QStringLiteral("optimal_width_button"));
        ASSERT_NE(button, nullptr);
        button->click();
        check("optimal width");
    }
}
