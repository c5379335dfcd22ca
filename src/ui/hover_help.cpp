/*
 * Supplies fallback tooltips, so that a control nobody described still explains itself. An event
 * filter on the whole application sees the pointer enter a widget or a tooltip being requested,
 * and fills an empty tooltip with the text that generic_hover_text derives from the widget's type
 * and label. The tooltip property is the only state shared with set_hover_help: a text set there
 * beforehand is not empty, so the filter leaves it alone. The install function may be called
 * repeatedly, since it looks for an existing filter first.
 */
#include "ui/hover_help.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFontDatabase>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QRadioButton>
#include <QToolTip>

#include <map>

namespace hygrowart {

namespace {

// Buttons of the program's dialogs whose function the label alone does not explain.
const std::map<QString, QString>& button_texts()
{
    // clang-format off
    static const std::map<QString, QString> TEXTS = {
        {QStringLiteral("Name bearbeiten"), QStringLiteral("Korrigiert den Namen des markierten Zeitraums, ohne dessen Messwerte zu verändern.")},
        {QStringLiteral("Neuer Name ab jetzt"), QStringLiteral("Beginnt ab dem aktuellen Zeitpunkt eine neue Namenszuordnung für den markierten Logger.")},
        {QStringLiteral("Zeitlich zusammenführen…"), QStringLiteral("Verbindet die markierten, nicht überlappenden Zeiträume unter einem gemeinsamen Gerätenamen.")},
        {QStringLiteral("Verbindung lösen"), QStringLiteral("Löst die markierten Geräte aus ihrer zeitlichen Gruppierung; Messwerte bleiben erhalten.")},
        {QStringLiteral("Komplett"), QStringLiteral("Verdichtet die Tabelle zu genau einer Zeile je Gerätenamen. Nochmals anklicken zeigt wieder alle Zeiträume.")},
        {QStringLiteral("Zeiträume"), QStringLiteral("Beendet die Komplettansicht und zeigt wieder jeden gespeicherten Namenszeitraum einzeln.")},
        {QStringLiteral("Schließen"), QStringLiteral("Schließt dieses Fenster, ohne Messwerte zu löschen.")},
        {QStringLiteral("Ältere 250 laden"), QStringLiteral("Lädt die vorhergehende Seite mit bis zu 250 älteren Messminuten.")},
        {QStringLiteral("Neu analysieren"), QStringLiteral("Berechnet die Lüftungshinweise aus dem aktuellen Datenbestand erneut.")},
        {QStringLiteral("Übernehmen"), QStringLiteral("Übernimmt die ausgewählten Einstellungen in die laufende Ansicht.")},
        {QStringLiteral("Wählen…"), QStringLiteral("Wählt den Speicherort der Messdatenbank aus.")},
        {QStringLiteral("Ordner öffnen"), QStringLiteral("Öffnet den Ordner, in dem die Messdatenbank gespeichert ist.")},
        {QStringLiteral("Speichern"), QStringLiteral("Prüft und speichert die Einstellungen.")},
        {QStringLiteral("Fensteröffnung zur Kenntnis genommen"), QStringLiteral("Bestätigt diesen Hinweis und schließt das Hinweisfenster.")},
        {QStringLiteral("Erneut prüfen"), QStringLiteral("Prüft jetzt erneut, ob eine neuere Programmversion verfügbar ist.")},
        {QStringLiteral("Zentralrechner suchen"), QStringLiteral("Sucht Hygrowart-Zentralen im selben lokalen Netzwerk und trägt die gewählte Adresse automatisch ein.")},
        {QStringLiteral("Andere Rechner suchen"), QStringLiteral("Sucht für die eingestellte Dauer andere laufende Hygrowart-Installationen im selben lokalen Netzwerk.")},
        {QStringLiteral("Adresse / Port prüfen"), QStringLiteral("Prüft, ob die eingestellte Bind-Adresse und der Port frei sind oder bereits von dieser Hygrowart-Zentrale verwendet werden.")},
        {QStringLiteral("Verbindung testen"), QStringLiteral("Prüft URL, Erreichbarkeit und gemeinsames Kennwort, ohne Messwerte zu übertragen.")},
        {QStringLiteral("Windows-Firewall einrichten"), QStringLiteral("Öffnet die Windows-Administratorabfrage und erlaubt UDP 8765 für die LAN-Suche. Im Zentralrechner-Modus wird zusätzlich TCP 8765 für eingehende Messwerte erlaubt. Die Regeln gelten nur im privaten lokalen Subnetz und nur für Hygrowart.")},
        {QStringLiteral("Netzordner wählen…"), QStringLiteral("Wählt einen gemeinsamen Netzlaufwerk- oder UNC-Ordner. Jeder Rechner schreibt dort ausschließlich atomisch abgeschlossene eigene Datenpakete.")},
        {QStringLiteral("Jetzt lesen"), QStringLiteral("Liest die Geräteinformationen dieses aktuell erreichbaren Loggers sofort und ausschließlich lesend aus.")},
    };
    // clang-format on
    return TEXTS;
}

// The label as the user reads it: mnemonic markers removed, blanks trimmed.
QString visible_label(QString text)
{
    // The doubled ampersand stands for a literal one and has to be parked under a control
    // character before single markers are removed, otherwise both would vanish. "&Speichern"
    // becomes "Speichern", and "A && B" becomes "A & B".
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove(u'&');
    text.replace(u'\x01', u'&');
    return text.trimmed();
}

// The entry field inside a spin box or combo box belongs to it; the box carries the tip.
bool part_of_compound(const QWidget& control)
{
    // Only the direct parent is examined, so an entry field that merely sits somewhere inside a
    // larger form still counts as independent.
    const QWidget* parent = control.parentWidget();
    return parent != nullptr
        && (qobject_cast<const QAbstractSpinBox*>(parent) || qobject_cast<const QComboBox*>(parent));
}

} // namespace

// Reads the label at the moment of the call and changes nothing on the control. An empty result
// tells the filter to leave the tooltip unset.
QString generic_hover_text(const QWidget& control)
{
    // QToolButton does not derive from QPushButton, so tool buttons fall through to the empty
    // result.
    if (const auto* button = qobject_cast<const QPushButton*>(&control)) {
        const QString label = visible_label(button->text());
        // The lookup needs the whole visible label, including the single ellipsis character in
        // entries such as "Wählen…". Rewording a button therefore means changing its key in the
        // table too, or it drops to the general sentence below.
        if (const auto found = button_texts().find(label); found != button_texts().end()) {
            return found->second;
        }
        return label.isEmpty() ? QStringLiteral("Führt diese Funktion aus.")
                               : QStringLiteral("Führt die Funktion „%1“ aus.").arg(label);
    }
    if (qobject_cast<const QAbstractSpinBox*>(&control)) {
        return QStringLiteral("Hier einen zulässigen Zahlenwert eingeben oder mit den Pfeilen auswählen.");
    }
    if (qobject_cast<const QComboBox*>(&control)) {
        return QStringLiteral("Öffnet die Auswahlliste; alternativ kann ein zulässiger Wert eingegeben werden.");
    }
    // The inner field of a spin box or combo box matches none of the later tests either and ends
    // at the empty result, so no second text competes with that of its box.
    if (qobject_cast<const QLineEdit*>(&control) && !part_of_compound(control)) {
        return QStringLiteral("Hier den zugehörigen Text, Pfad, Rechnernamen, Schlüssel oder Zahlenwert eingeben "
                              "beziehungsweise bearbeiten.");
    }
    if (qobject_cast<const QCheckBox*>(&control) || qobject_cast<const QRadioButton*>(&control)) {
        // Check boxes and radio buttons both derive from QAbstractButton, which makes the static
        // cast valid for either type and gives access to text().
        const QString label = visible_label(static_cast<const QAbstractButton&>(control).text());
        return label.isEmpty() ? QStringLiteral("Schaltet diese Option um.")
                               : QStringLiteral("Schaltet die Option „%1“ um.").arg(label);
    }
    return {};
}

// Passing an empty text leaves the tooltip empty, so the filter may fill in a generic one at the
// next pointer entry.
void set_hover_help(QWidget* control, const QString& text)
{
    control->setToolTip(text);
}

bool HoverHelpFilter::eventFilter(QObject* watched, QEvent* event)
{
    // Enter comes before the tooltip request, so the text is in place when the toolkit asks.
    if ((event->type() == QEvent::Enter || event->type() == QEvent::ToolTip) && watched->isWidgetType()) {
        // The cast relies on the isWidgetType() test above, because an application-wide filter
        // also receives events of objects that are not widgets.
        auto* control = static_cast<QWidget*>(watched);
        // A generic text once stored also makes this test fail, so it is computed once per control
        // and not on every entry.
        if (control->toolTip().isEmpty()) {
            const QString text = generic_hover_text(*control);
            if (!text.isEmpty()) {
                control->setToolTip(text);
            }
        }
    }
    // Returning false passes the event on. Returning true would swallow Enter and ToolTip events
    // for the entire application.
    return false;
}

HoverHelpFilter* install_hover_help(QApplication& application)
{
    // The filter is recognised by its type among the direct children of the application, which
    // works because it is created with the application as its parent.
    if (auto* existing = application.findChild<HoverHelpFilter*>(QString(), Qt::FindDirectChildrenOnly)) {
        return existing;
    }
    // The parent owns the filter and deletes it with the application, so callers must not delete
    // the returned pointer.
    auto* filter = new HoverHelpFilter(&application);
    application.installEventFilter(filter);

    // Palette and font are fetched, altered and set again, so that properties not named here keep
    // their current values.
    QPalette palette = QToolTip::palette();
    palette.setColor(QPalette::ToolTipBase, QColor(0xff, 0xff, 0xe1));
    palette.setColor(QPalette::ToolTipText, Qt::black);
    QToolTip::setPalette(palette);
    QFont font = QToolTip::font();
    // Without the family installed the current one stays, while the size of 9 points below applies
    // in both cases.
    if (QFontDatabase::families().contains(QStringLiteral("Segoe UI"))) {
        font.setFamily(QStringLiteral("Segoe UI"));
    }
    font.setPointSize(9);
    QToolTip::setFont(font);
    return filter;
}

} // namespace hygrowart
