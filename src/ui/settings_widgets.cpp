/*
 * Builds widgets for a settings form and reads a typed number back strictly. The factories pass
 * the parent to Qt, which then deletes the widget with it, so callers keep the returned pointer
 * without owning it.
 */
#include "ui/settings_widgets.h"

#include <algorithm>
#include <stdexcept>

namespace hygrowart {

namespace {

constexpr const char* PASSWORD_BULLET_STYLE = "QLineEdit { lineedit-password-character: 8226; }";

} // namespace

QSpinBox* spin_box(int low, int high, int value, const QString& name, QWidget* parent)
{
    auto* box = new QSpinBox(parent);
    box->setRange(low, high);
    // std::clamp requires low <= high. With a range of 5 to 60, a stored value of 0 starts the box
    // at 5.
    box->setValue(std::clamp(value, low, high));
    box->setObjectName(name);
    // Only a box the user clicked into turns with the wheel; elsewhere the wheel scrolls the page.
    box->setFocusPolicy(Qt::StrongFocus);
    return box;
}

int whole_number(const QSpinBox& box, const QString& label)
{
    bool ok = false;
    // The text is parsed instead of asking for value(), so an empty or half-typed entry is
    // reported rather than passed over. cleanText() leaves out prefix and suffix.
    const QString text = box.cleanText().trimmed();
    const int value = text.toInt(&ok);
    if (!ok) {
        throw std::runtime_error(QStringLiteral("„%1“: „%2“ ist keine ganze Zahl.").arg(label, text).toStdString());
    }
    return value;
}

QLineEdit* masked_field(const QString& name, QWidget* parent)
{
    auto* field = new QLineEdit(parent);
    field->setObjectName(name);
    field->setEchoMode(QLineEdit::Password);
    field->setStyleSheet(QString::fromLatin1(PASSWORD_BULLET_STYLE));
    return field;
}

QCheckBox* show_toggle(QLineEdit* field, const QString& name, QWidget* parent)
{
    auto* toggle = new QCheckBox(QStringLiteral("Anzeigen"), parent);
    toggle->setObjectName(name);
    // The field is the context object, so the connection ends with it and the captured pointer is
    // not used afterwards.
    QObject::connect(toggle, &QCheckBox::toggled, field,
        [field](bool shown) { field->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password); });
    return toggle;
}

QLabel* note(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: #444;"));
    return label;
}

} // namespace hygrowart
