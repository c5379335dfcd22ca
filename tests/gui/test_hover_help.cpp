/*
 * Puts real widgets into a window, sends each one the enter event that a moving pointer would
 * cause, and compares the tooltip it then carries with the expected German sentence. The hover is
 * what fills the tips, so the widgets have to be hovered before their tips are read. The first
 * test covers the texts derived from the kind and label of a control, the second the rule that a
 * tip already present is kept.
 */
#include "ui/hover_help.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace hygrowart;

namespace {

// The pointer entering a control, as the window system delivers it (through the application's
// filters).
void hover(QWidget* control)
{
    // sendEvent delivers synchronously and passes the application's event filters before the
    // control itself, so the tip can be read as soon as hover() returns.
    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(control, &enter);
}

} // namespace

TEST(HoverHelp, ControlsWithoutTextGetTheGenericTextOfTheirKind)
{
    install_hover_help(*qApp);
    QDialog dialog; // opened after the filter, as any later dialog
    auto* layout = new QVBoxLayout(&dialog);
    const auto add = [&](auto* control) {
        layout->addWidget(control);
        return control;
    };
    auto* known = add(new QPushButton(QStringLiteral("Speichern")));
    // Blanks at both ends and the mnemonic mark must not reach the tip: "  Daten &laden  " is
    // quoted as „Daten laden“.
    auto* labelled = add(new QPushButton(QStringLiteral("  Daten &laden  ")));
    auto* unlabelled = add(new QPushButton());
    auto* spin = add(new QSpinBox());
    auto* combo = add(new QComboBox());
    // An editable combo box owns a line edit; without this call combo->lineEdit() below would be
    // null.
    combo->setEditable(true);
    auto* entry = add(new QLineEdit());
    auto* check = add(new QCheckBox(QStringLiteral("Beim Anmelden starten")));
    auto* radio = add(new QRadioButton());
    auto* label = add(new QLabel(QStringLiteral("Beschriftung")));
    dialog.show();

    for (QWidget* control : std::initializer_list<QWidget*> {known, labelled, unlabelled, spin, combo, entry, check,
             radio, label, spin->findChild<QLineEdit*>(), combo->lineEdit()}) {
        hover(control);
    }
    EXPECT_EQ(known->toolTip(), QStringLiteral("Prüft und speichert die Einstellungen."));
    EXPECT_EQ(labelled->toolTip(), QStringLiteral("Führt die Funktion „Daten laden“ aus."));
    EXPECT_EQ(unlabelled->toolTip(), QStringLiteral("Führt diese Funktion aus."));
    EXPECT_EQ(
        spin->toolTip(), QStringLiteral("Hier einen zulässigen Zahlenwert eingeben oder mit den Pfeilen auswählen."));
    EXPECT_EQ(combo->toolTip(),
        QStringLiteral("Öffnet die Auswahlliste; alternativ kann ein zulässiger Wert eingegeben werden."));
    EXPECT_EQ(entry->toolTip(),
        QStringLiteral("Hier den zugehörigen Text, Pfad, Rechnernamen, Schlüssel oder Zahlenwert eingeben "
                       "beziehungsweise bearbeiten."));
    EXPECT_EQ(check->toolTip(), QStringLiteral("Schaltet die Option „Beim Anmelden starten“ um."));
    EXPECT_EQ(radio->toolTip(), QStringLiteral("Schaltet diese Option um."));
    EXPECT_TRUE(label->toolTip().isEmpty());
    // The entry inside a spin box or combo box is part of it: the box's tip shows there.
    EXPECT_TRUE(spin->findChild<QLineEdit*>()->toolTip().isEmpty());
    EXPECT_TRUE(combo->lineEdit()->toolTip().isEmpty());
}

TEST(HoverHelp, ATextOnceGivenStays)
{
    install_hover_help(*qApp);
    QPushButton own(QStringLiteral("Geräte"));
    set_hover_help(&own, QStringLiteral("Zeigt alle zeitgebundenen Gerätenamen und ermöglicht deren Korrektur."));
    QPushButton toggle(QStringLiteral("Komplett"));
    hover(&own);
    hover(&toggle);
    // The label changes after the first hover has set the tip for "Komplett". The second hover
    // must leave that tip alone instead of looking up one for "Zeiträume".
    toggle.setText(QStringLiteral("Zeiträume"));
    hover(&toggle);
    EXPECT_EQ(own.toolTip(), QStringLiteral("Zeigt alle zeitgebundenen Gerätenamen und ermöglicht deren Korrektur."));
    EXPECT_EQ(toggle.toolTip(),
        QStringLiteral("Verdichtet die Tabelle zu genau einer Zeile je Gerätenamen. Nochmals anklicken zeigt wieder "
                       "alle Zeiträume."));
    // One filter however often it is installed.
    EXPECT_EQ(install_hover_help(*qApp), install_hover_help(*qApp));
}
