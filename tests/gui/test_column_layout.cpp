/*
 * Checks how table columns are fitted, wrapped, chosen and stored, reading pixel widths back from
 * the header of a small shown table. The fixture hands its view to a TableRegistry, which returns
 * the header that the tests resize and query. optimize_columns() without an argument toggles
 * between fitted and saved widths, while with one table it just fits that table. Widths depend on
 * the laid-out viewport and some effects are posted, so processEvents() stands between such a
 * change and its check. The last test uses no table and compares heading break points with the
 * hyphenation dictionary.
 */
#include "shell/app_settings.h"
#include "shell/live_table_rows.h"
#include "shell/table_layout.h"
#include "ui/charts/history_table_model.h"
#include "ui/column_layout.h"
#include "ui/columns_dialog.h"
#include "ui/wrapped_header_view.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTableView>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace hygrowart;

namespace {

// In the order of the model's columns: the tests use KEYS[column] to find the minimum width of the
// section with the same index.
const std::vector<std::string> KEYS = {"address", "last_seen", "max_gap", "rssi"};

// A shown table with four columns of 100 pixels and a few rows.
class ColumnLayout : public ::testing::Test {
protected:
    // The order matters: the header to resize is the one register_table() returns, so the
    // 100-pixel widths are set after registering, and the view is shown last.
    void SetUp() override
    {
        _model.setHorizontalHeaderLabels({QStringLiteral("Bluetooth-Adresse"), QStringLiteral("Zuletzt gesehen"),
            QStringLiteral("Längste Differenz s"), QStringLiteral("RSSI dBm")});
        for (int row = 0; row < 3; ++row) {
            _model.appendRow({new QStandardItem(QStringLiteral("A4:C1:38:00:00:0%1").arg(row)),
                new QStandardItem(QStringLiteral("18.08.2026 14:03:12 MESZ")), new QStandardItem(QStringLiteral("61")),
                new QStandardItem(QStringLiteral("-71"))});
        }
        _view.setModel(&_model);
        // Only "rssi" gets a tip text here, so heading_tip(3) has a text and heading_tip(0) is
        // empty.
        _header = _registry.register_table(&_view, KEYS, {{"rssi", QStringLiteral("Empfangsstärke")}});
        for (int column = 0; column < 4; ++column) {
            _header->resizeSection(column, 100);
        }
        _view.resize(700, 300);
        _view.show();
        // Delivers the show and resize events, so that the viewport has its final width before a
        // test fits columns into it.
        QApplication::processEvents();
    }

    // Indexed by logical column, so a dragged section keeps its place in the result; a hidden
    // column counts as 0.
    std::vector<int> widths() const
    {
        std::vector<int> result;
        for (int column = 0; column < _header->count(); ++column) {
            result.push_back(_header->sectionSize(column));
        }
        return result;
    }

    // Members are destroyed in reverse order: the registry goes first, then the view, then the
    // model the view reads from.
    QStandardItemModel _model;
    QTableView _view;
    TableRegistry _registry;
    WrappedHeaderView* _header = nullptr;
};

} // namespace

TEST_F(ColumnLayout, OptimalWidthTogglesBackToTheWidthsBefore)
{
    QPushButton button;
    // The placeholder text "x" shows that the later labels come from the registry.
    QAction action(QStringLiteral("x"));
    _registry.add_label_target(&button);
    _registry.add_label_target(&action);
    EXPECT_EQ(button.text(), QStringLiteral("Optimale Breite"));

    // The first call saves the widths of 100 and fits the columns; the second call below puts the
    // saved widths back.
    _registry.optimize_columns();
    EXPECT_TRUE(_registry.optimised());
    EXPECT_EQ(button.text(), QStringLiteral("Breiten zurücksetzen"));
    EXPECT_EQ(action.text(), QStringLiteral("Breiten zurücksetzen"));
    const std::vector<int> fitted = widths();
    int total = 0;
    for (std::size_t column = 0; column < fitted.size(); ++column) {
        total += fitted[column];
        EXPECT_GE(fitted[column], _minimum_column_width(KEYS[column]));
    }
    // The displayed columns fill the table's width exactly.
    EXPECT_EQ(total, _view.viewport()->width() - 4);
    // The wider texts get more room: the address and the time column against "RSSI dBm".
    EXPECT_GT(fitted[0], fitted[3]);
    EXPECT_GT(fitted[1], fitted[3]);

    _registry.optimize_columns();
    EXPECT_FALSE(_registry.optimised());
    EXPECT_EQ(widths(), (std::vector<int> {100, 100, 100, 100}));
    EXPECT_EQ(button.text(), QStringLiteral("Optimale Breite"));
    EXPECT_EQ(action.text(), QStringLiteral("Optimale Breite"));
}

// As the table narrows: first the headings wrap, then a heading wider than its column's cells is
// cut, then cells; below the columns' minimums the table scrolls.
TEST_F(ColumnLayout, NarrowerTablesWrapHeadingsThenCutThemBeforeAnyCell)
{
    // Four sets of widths by column key, from the narrowest at index 0 (the minimums) to one-line
    // headings at index 3. Taken once, before the cases below resize the view.
    const std::vector<std::map<std::string, int>> levels = column_width_levels(_view);
    // Must stop the test on failure, because total(3) indexes the vector unchecked.
    ASSERT_EQ(levels.size(), 4u);
    const auto total = [&](std::size_t level) {
        int sum = 0;
        for (const std::string& key : KEYS) {
            sum += levels[level].at(key);
        }
        return sum;
    };
    // Headings and cells are measured with their own fonts, as the header's may differ from the
    // view's.
    const QFontMetrics heading(_header->font());
    const QFontMetrics body(_view.font());
    // A cell counts as whole when its text plus 7 pixels fits the section: a text of 93 pixels
    // passes in a column of 100, one of 94 does not.
    const auto cells_whole = [&] {
        for (int column = 0; column < 4; ++column) {
            for (int row = 0; row < _model.rowCount(); ++row) {
                if (body.horizontalAdvance(_model.item(row, column)->text()) + 7 > _header->sectionSize(column)) {
                    return false;
                }
            }
        }
        return true;
    };
    // A heading is whole when it takes at most three lines and each line fits the section less the
    // wrap margin. A fourth line counts as cut even if its text would fit.
    const auto headings_whole = [&] {
        for (int column = 0; column < 4; ++column) {
            const QStringList lines = _header->wrapped_heading(column).split(u'\n');
            if (lines.size() > 3) {
                return false;
            }
            for (const QString& line : lines) {
                if (heading.horizontalAdvance(line) > _header->sectionSize(column) - HEADING_WRAP_MARGIN) {
                    return false;
                }
            }
        }
        return true;
    };
    struct Case {
        const char* what;
        int available;
        bool cells;
        bool headings;
        bool scrolls;
    };
    // The first two cases give exactly the sum of a level. The third lies halfway between levels 1
    // and 2, so headings have to give way while cells do not. The last is 100 pixels short of the
    // minimums.
    const std::vector<Case> cases = {
        {"room for one-line headings", total(3), true, true, false},
        {"wrapped headings", total(2), true, true, false},
        {"between: headings cut, cells whole", (total(1) + total(2)) / 2, true, false, false},
        {"below the minimums", total(0) - 100, false, false, true},
    };
    // The width outside the viewport. With 30 pixels of it and 500 available, the view becomes 534
    // wide, the viewport 504, and 500 remain after the 4 pixels the fit leaves free.
    const int frame = _view.width() - _view.viewport()->width();
    for (const Case& c : cases) {
        _view.resize(c.available + 4 + frame, 300);
        QApplication::processEvents();
        // Passing the view fits it anew in every case. The call without an argument would undo the
        // fit every second time.
        _registry.optimize_columns(&_view);
        // Lets the new section sizes reach the scroll bar, whose maximum is checked below.
        QApplication::processEvents();
        EXPECT_EQ(cells_whole(), c.cells) << c.what;
        EXPECT_EQ(headings_whole(), c.headings) << c.what;
        EXPECT_EQ(_view.horizontalScrollBar()->maximum() > 0, c.scrolls) << c.what;
        // Holds in the last case too: the columns stop at their minimums and the table scrolls
        // instead.
        for (int column = 0; column < 4; ++column) {
            EXPECT_GE(_header->sectionSize(column), _minimum_column_width(KEYS[std::size_t(column)])) << c.what;
        }
    }
    // "RSSI" is an acronym and never broken.
    EXPECT_TRUE(_header->wrapped_heading(3).split(u'\n').contains(QStringLiteral("RSSI")))
        << _header->wrapped_heading(3).toStdString();
}

TEST_F(ColumnLayout, OneTableFitLeavesTheToggleAloneAndDestroyedTablesDropOut)
{
    // Made on the heap without a parent, so that the test can destroy it while the registry still
    // lists it.
    auto* other = new QTableView;
    other->setModel(&_model);
    _registry.register_table(other, KEYS);
    ASSERT_EQ(_registry.tables().size(), 2u);

    _registry.optimize_columns(&_view);
    EXPECT_FALSE(_registry.optimised());
    EXPECT_NE(widths(), (std::vector<int> {100, 100, 100, 100}));
    // Nothing was saved, so the toggle now saves these widths and later returns to them.
    const std::vector<int> after_single_fit = widths();
    // Two calls in a row, on and off, must end at the widths from the single fit and not at the
    // 100 pixels before it.
    _registry.optimize_columns();
    _registry.optimize_columns();
    EXPECT_EQ(widths(), after_single_fit);

    delete other;
    EXPECT_EQ(_registry.tables().size(), 1u);
    _registry.optimize_columns(); // must not touch the destroyed table
    EXPECT_TRUE(_registry.optimised());
}

// The expected height is the line count times the line spacing plus 6: with a spacing of 15, one
// line gives 21 pixels and three lines give 51.
TEST_F(ColumnLayout, HeadingRowIsAsHighAsTheMostWrappedHeading)
{
    const int line = QFontMetrics(_header->font()).lineSpacing();
    // 400 pixels is ample for every heading, so each one stays on a single line.
    for (int column = 0; column < 4; ++column) {
        _header->resizeSection(column, 400);
    }
    EXPECT_EQ(_header->line_count(), 1);
    EXPECT_EQ(_header->sizeHint().height(), line + 6);

    // Narrow the "Längste Differenz s" column until its heading needs three lines.
    _header->resizeSection(
        2, HEADING_WRAP_MARGIN + QFontMetrics(_header->font()).horizontalAdvance(QStringLiteral("Differenz")));
    // Two line breaks make three lines: the column is just wide enough for "Differenz", so
    // "Längste" and "s" stand on lines of their own.
    EXPECT_EQ(_header->wrapped_heading(2).count(u'\n'), 2) << _header->wrapped_heading(2).toStdString();
    EXPECT_EQ(_header->line_count(), 3);
    EXPECT_EQ(_header->wrapped_heading(3), QStringLiteral("RSSI dBm")); // one line, unchanged
    // The line count is up to date at once, but the header's actual height follows after the event
    // loop has run.
    QApplication::processEvents();
    EXPECT_EQ(_header->height(), 3 * line + 6);
    EXPECT_EQ(_header->heading_tip(3), QStringLiteral("Empfangsstärke"));
    EXPECT_TRUE(_header->heading_tip(0).isEmpty());

    // A changed heading text in the model is wrapped again.
    _model.setHeaderData(2, Qt::Horizontal, QStringLiteral("Lücke"));
    EXPECT_EQ(_header->line_count(), 1);
    QApplication::processEvents();
    EXPECT_EQ(_header->height(), line + 6);

    // German words break at the dictionary's points once it is loaded.
    german_hyphenation();
    QApplication::processEvents();
    // The patterns may not be installed on the machine; without them this part is left out.
    if (german_hyphenation_if_loaded()->loaded()) {
        _model.setHeaderData(0, Qt::Horizontal, QStringLiteral("Empfangsstärke"));
        _header->resizeSection(
            0, HEADING_WRAP_MARGIN + QFontMetrics(_header->font()).horizontalAdvance(QStringLiteral("Empfangs-")));
        EXPECT_EQ(_header->wrapped_heading(0), QStringLiteral("Empfangs-\nstärke"));
    }
}

TEST_F(ColumnLayout, ColumnsDialogRefusesAnEmptyChoiceAndAppliesOthers)
{
    const std::vector<ColumnChoice> columns
        = {{"address", QStringLiteral("Bluetooth-Adresse")}, {"last_seen", QStringLiteral("Zuletzt gesehen")},
            {"max_gap", QStringLiteral("Längste Differenz s")}, {"rssi", QStringLiteral("RSSI dBm")}};
    // Collects every call of the callback, which shows both that the refused choice made none and
    // that the accepted one made exactly one.
    std::vector<std::vector<std::string>> applied;
    QWidget window;
    ColumnsDialog* dialog = show_columns_dialog(
        &window, columns, {"rssi", "address"}, [&](const std::vector<std::string>& keys) { applied.push_back(keys); });
    // Becomes null when the dialog is deleted, whereas the plain pointer would dangle.
    QPointer<ColumnsDialog> alive(dialog);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Spalten auswählen"));
    EXPECT_TRUE(dialog->check_box("address")->isChecked());
    EXPECT_FALSE(dialog->check_box("last_seen")->isChecked());
    EXPECT_EQ(dialog->check_box("max_gap")->text(), QStringLiteral("Längste Differenz s"));

    dialog->check_box("address")->setChecked(false);
    dialog->check_box("rssi")->setChecked(false);
    // The click returns while the warning is still open, so the test can inspect the warning and
    // close it itself.
    dialog->apply_button()->click();
    ASSERT_NE(dialog->warning(), nullptr);
    EXPECT_EQ(dialog->warning()->text(), QStringLiteral("Mindestens eine Spalte muss sichtbar bleiben."));
    EXPECT_EQ(dialog->warning()->windowTitle(), QStringLiteral("Hygrowart"));
    EXPECT_TRUE(applied.empty());
    EXPECT_TRUE(dialog->isVisible());
    dialog->warning()->close();

    // Ticked as "rssi", then "last_seen", but the callback gets them in column order: "last_seen",
    // "rssi".
    dialog->check_box("rssi")->setChecked(true);
    dialog->check_box("last_seen")->setChecked(true);
    dialog->apply_button()->click();
    EXPECT_EQ(applied, (std::vector<std::vector<std::string>> {{"last_seen", "rssi"}}));
    QApplication::processEvents(); // the dialog deletes itself once closed
    // processEvents() called outside a running event loop leaves deferred deletions pending, so
    // they are sent explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(alive.isNull());
}

TEST_F(ColumnLayout, ApplyingAChoiceStoresItAndTogglesOptimalWidth)
{
    QTemporaryDir folder;
    AppSettings settings(folder.filePath(QStringLiteral("settings.json")), nullptr);
    settings.load();
    _header->moveSection(3, 0); // a dragged order is not kept

    // The keys are given out of order on purpose: both the table and the stored setting must have
    // them in the table's own order.
    apply_column_choice(_view, {"rssi", "address", "max_gap"}, settings, _registry);
    EXPECT_EQ(_visible_tree_columns(_view), (std::vector<std::string> {"address", "max_gap", "rssi"}));
    EXPECT_EQ(settings.get(settings::visible_columns), (std::vector<std::string> {"address", "max_gap", "rssi"}));
    // Read straight from disk, to show that the choice was saved and not just held in memory.
    QFile file(folder.filePath(QStringLiteral("settings.json")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("\"max_gap\""));
    EXPECT_FALSE(_registry.optimised());
    QApplication::processEvents(); // the toggle runs once the window is idle
    EXPECT_TRUE(_registry.optimised());

    // Applying while optimised gives the widths from before back.
    apply_column_choice(_view, {"address", "last_seen", "max_gap", "rssi"}, settings, _registry);
    QApplication::processEvents();
    EXPECT_FALSE(_registry.optimised());
    EXPECT_EQ(widths()[0], 100);
    EXPECT_EQ(widths()[2], 100);
}

TEST(HeadingBreakPoints, TheProgramsHeadingWordsBreakAsTheDictionarySays)
{
    const HyphenationDictionary& german = german_hyphenation();
    if (!german.loaded()) {
        GTEST_SKIP() << "the de_DE hyphenation patterns (hyphen-de) are not installed";
    }
    QStringList headings;
    // The heading is passed with its length, so the conversion does not depend on a terminating
    // zero.
    for (const LiveColumn& column : LIVE_COLUMNS) {
        headings << QString::fromUtf8(column.heading.data(), static_cast<qsizetype>(column.heading.size()));
    }
    for (const char* unit : {"C", "F", "K"}) {
        headings << QString::fromStdString(temperature_heading(unit));
    }
    for (const char* heading : HistoryTableModel::headings()) {
        headings << QString::fromUtf8(heading);
    }
    // Guards against a short or empty list, with which the loop below would pass without checking
    // much.
    ASSERT_GE(headings.size(), 30);
    // Collects every deviating word as a ready table entry, so one run reports them all: points 3
    // and 8 of a word are written as {3,8,}.
    std::string missing;
    for (const QString& heading : headings) {
        for (const QString& word : heading.split(u' ', Qt::SkipEmptyParts)) {
            const std::vector<int> expected = german.break_points(word);
            if (heading_word_break_points(word) != expected) {
                missing += "{u\"" + word.toLower().toStdString() + "\"_s, {";
                for (const int point : expected) {
                    missing += std::to_string(point) + ",";
                }
                missing += "}},\n";
            }
        }
    }
    EXPECT_TRUE(missing.empty()) << missing;
    // Acronyms and units stay whole, with the dictionary and without.
    EXPECT_TRUE(german.break_points(QStringLiteral("RSSI")).empty());
    EXPECT_TRUE(heading_word_break_points(QStringLiteral("RSSI")).empty());
}
