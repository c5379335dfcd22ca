/*
 * Fills a table of callables with Qt dialogs and menus that block until the user has answered. The
 * message and input boxes get their button texts by hand, and a cancelled input or file choice
 * becomes std::nullopt. The lambdas capture nothing and keep no state, so the table can be copied
 * freely and no answer carries over to the next question.
 */
#include "ui/user_prompts.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>

namespace hygrowart {

namespace {

// NoButton leaves the box without buttons, so the added one is its only one; being alone, it also
// answers Escape.
void show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)
{
    QMessageBox box(icon, title, text, QMessageBox::NoButton, parent);
    box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box.exec();
}

} // namespace

UserPrompts UserPrompts::standard()
{
    UserPrompts prompts;
    prompts.ask_text = [](QWidget* parent, const QString& title, const QString& label,
                           const QString& text) -> std::optional<QString> {
        QInputDialog dialog(parent);
        dialog.setWindowTitle(title);
        dialog.setLabelText(label);
        dialog.setTextValue(text);
        dialog.setOkButtonText(QStringLiteral("OK"));
        dialog.setCancelButtonText(QStringLiteral("Abbrechen"));
        // Only a cancel gives nullopt: OK on an emptied field returns an empty string, which
        // callers must tell apart.
        if (dialog.exec() != QDialog::Accepted) {
            return std::nullopt;
        }
        return dialog.textValue();
    };
    prompts.ask_yes_no_cancel = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
        QPushButton* yes = box.addButton(QStringLiteral("Ja"), QMessageBox::YesRole);
        QPushButton* no = box.addButton(QStringLiteral("Nein"), QMessageBox::NoRole);
        QPushButton* cancel = box.addButton(QStringLiteral("Abbrechen"), QMessageBox::RejectRole);
        box.setDefaultButton(yes);
        box.setEscapeButton(cancel);
        box.exec();
        // For buttons added by hand, exec() returns no standard button code, so the answer is
        // found by comparing the clicked button.
        if (box.clickedButton() == yes) {
            return PromptAnswer::yes;
        }
        return box.clickedButton() == no ? PromptAnswer::no : PromptAnswer::cancel;
    };
    prompts.inform = [](QWidget* parent, const QString& title, const QString& text) {
        show_box(parent, QMessageBox::Information, title, text);
    };
    prompts.warn = [](QWidget* parent, const QString& title, const QString& text) {
        show_box(parent, QMessageBox::Warning, title, text);
    };
    prompts.show_error = [](QWidget* parent, const QString& title, const QString& text) {
        show_box(parent, QMessageBox::Critical, title, text);
    };
    prompts.ask_number = [](QWidget* parent, const QString& title, const QString& label, int value, int low,
                             int high) -> std::optional<int> {
        QInputDialog dialog(parent);
        dialog.setInputMode(QInputDialog::IntInput);
        dialog.setWindowTitle(title);
        dialog.setLabelText(label);
        // The range goes first because setting a value clamps it to the range in force: with 0 to
        // 500 and a value of 250, the spin box's default maximum would otherwise cut it to 99. A
        // value outside `low` and `high` is likewise moved to the nearer bound.
        dialog.setIntRange(low, high);
        dialog.setIntValue(value);
        dialog.setOkButtonText(QStringLiteral("OK"));
        dialog.setCancelButtonText(QStringLiteral("Abbrechen"));
        if (dialog.exec() != QDialog::Accepted) {
            return std::nullopt;
        }
        return dialog.intValue();
    };
    prompts.choose_folder = [](QWidget* parent, const QString& title, const QString& start) -> std::optional<QString> {
        const QString chosen = QFileDialog::getExistingDirectory(parent, title, start);
        // Qt reports a cancelled chooser as an empty path.
        return chosen.isEmpty() ? std::nullopt : std::optional<QString>(chosen);
    };
    prompts.choose_save_file = [](QWidget* parent, const QString& title, const QString& start, const QString& filter,
                                   const QString& default_suffix) -> std::optional<QString> {
        // Built by hand because the static getSaveFileName() takes no default suffix. The suffix
        // is added only to a name without one: with "csv", "werte" becomes "werte.csv" and
        // "werte.txt" stays.
        QFileDialog dialog(parent, title, start, filter);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setDefaultSuffix(default_suffix);
        dialog.selectFile(start);
        // The emptiness test guards front() below.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
            return std::nullopt;
        }
        return dialog.selectedFiles().front();
    };
    prompts.choose_open_file
        = [](QWidget* parent, const QString& title, const QString& filters) -> std::optional<QString> {
        const QString chosen = QFileDialog::getOpenFileName(parent, title, QString(), filters);
        return chosen.isEmpty() ? std::nullopt : std::optional<QString>(chosen);
    };
    // The chosen action also emits its triggered signal, so handlers connected to it run besides
    // the returned answer.
    prompts.run_menu = [](QMenu& menu, const QPoint& global_position) { return menu.exec(global_position); };
    return prompts;
}

} // namespace hygrowart
