/*
 * Builds the column chooser and carries its result over to a table. The constructor makes one
 * check box for each column offered, on_apply() turns the ticked boxes into a list of keys for the
 * caller's callback, and apply_column_choice() can do that callback's work: it writes the keys to
 * the settings, then restores the column order, hides the rest and has the widths fitted later.
 * Boxes and columns are matched by index, so both lists must stay equally long and in the same
 * order.
 */
#include "ui/columns_dialog.h"

#include "ui/ui_errors.h"

#include "shell/app_info.h"
#include "shell/app_settings.h"
#include "ui/column_layout.h"
#include "ui/wrapped_header_view.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace hygrowart {

namespace {

constexpr int SPACING_HORIZONTAL = 12;
constexpr int SPACING_VERTICAL = 3;

} // namespace

ColumnsDialog::ColumnsDialog(
    QWidget* parent, std::vector<ColumnChoice> columns, const std::vector<std::string>& displayed, ApplyColumns apply)
    : QDialog(parent), _columns(std::move(columns)), _on_apply(std::move(apply))
{
    setWindowTitle(QStringLiteral("Spalten auswählen"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(SPACING_HORIZONTAL, SPACING_HORIZONTAL, SPACING_HORIZONTAL, SPACING_HORIZONTAL);
    layout->setSpacing(SPACING_VERTICAL * 2);
    // Reads the member, since the parameter `columns` has already been moved from.
    for (const ColumnChoice& column : _columns) {
        auto* box = new QCheckBox(column.heading, this);
        box->setChecked(std::find(displayed.begin(), displayed.end(), column.key) != displayed.end());
        layout->addWidget(box);
        _boxes.push_back(box);
    }
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    _apply = new QPushButton(QStringLiteral("Übernehmen"), this);
    _apply->setDefault(true);
    buttons->addWidget(_apply);
    layout->addLayout(buttons);
    connect(_apply, &QPushButton::clicked, this, guarded([this] { on_apply(); }));
}

QCheckBox* ColumnsDialog::check_box(const std::string& key) const
{
    for (std::size_t index = 0; index < _columns.size(); ++index) {
        if (_columns[index].key == key) {
            return _boxes[index];
        }
    }
    return nullptr;
}

std::vector<std::string> ColumnsDialog::checked_keys() const
{
    std::vector<std::string> keys;
    for (std::size_t index = 0; index < _columns.size(); ++index) {
        if (_boxes[index]->isChecked()) {
            keys.push_back(_columns[index].key);
        }
    }
    return keys;
}

void ColumnsDialog::on_apply()
{
    const std::vector<std::string> keys = checked_keys();
    if (keys.empty()) {
        // Not blocking: the dialog stays open behind it for a new choice.
        _warning = new QMessageBox(QMessageBox::Warning, QString::fromUtf8(APP_NAME),
            QStringLiteral("Mindestens eine Spalte muss sichtbar bleiben."), QMessageBox::Ok, this);
        // _warning is a QPointer, so it turns null by itself once the closed box is deleted.
        _warning->setAttribute(Qt::WA_DeleteOnClose);
        _warning->open();
        return;
    }
    // Runs before accept(): if the callback throws, for example because the settings cannot be
    // saved, accept() is not reached and the dialog stays open with its ticks.
    if (_on_apply) {
        _on_apply(keys);
    }
    accept();
}

ColumnsDialog* show_columns_dialog(
    QWidget* parent, std::vector<ColumnChoice> columns, const std::vector<std::string>& displayed, ApplyColumns apply)
{
    auto* dialog = new ColumnsDialog(parent, std::move(columns), displayed, std::move(apply));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    return dialog;
}

void apply_column_choice(
    QTableView& view, const std::vector<std::string>& keys, AppSettings& settings, TableRegistry& registry)
{
    std::vector<std::string> stored;
    QHeaderView* header = view.horizontalHeader();
    const auto* wrapped = qobject_cast<WrappedHeaderView*>(header);
    // Without a wrapped header the keys are the column numbers as text, so the third column is
    // "2".
    const auto key_of = [&](int logical) { return wrapped ? wrapped->column_key(logical) : std::to_string(logical); };
    // Walks the model's order, not that of `keys`, and so drops keys the table does not have.
    for (int logical = 0; logical < header->count(); ++logical) {
        if (std::find(keys.begin(), keys.end(), key_of(logical)) != keys.end()) {
            stored.push_back(key_of(logical));
        }
    }
    settings.set(settings::visible_columns, stored);
    settings.save();
    for (int logical = 0; logical < header->count(); ++logical) {
        // Going up through the logical indexes, each move puts column n at place n and leaves the
        // places before it settled: the displayed order 2, 0, 1 becomes 0, 2, 1 and then 0, 1, 2.
        header->moveSection(header->visualIndex(logical), logical);
        header->setSectionHidden(logical, std::find(keys.begin(), keys.end(), key_of(logical)) == keys.end());
    }
    _apply_tree_heading_layout(view);
    QPointer<TableRegistry> target(&registry);
    QTimer::singleShot(0, &registry, [target] {
        if (target) {
            target->optimize_columns();
        }
    });
}

} // namespace hygrowart
