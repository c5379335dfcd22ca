#pragma once

// The small widgets the settings window is built of: spin boxes that leave the wheel to the page,
// masked fields with their "Anzeigen" box, and grey notes.

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QString>

namespace hygrowart {

QSpinBox* spin_box(int low, int high, int value, const QString& name, QWidget* parent);
// A spin box's text as a whole number; throws std::runtime_error naming `label` otherwise.
int whole_number(const QSpinBox& box, const QString& label);
// A password field that shows bullets.
QLineEdit* masked_field(const QString& name, QWidget* parent);
// "Anzeigen": shows the masked field's text while checked.
QCheckBox* show_toggle(QLineEdit* field, const QString& name, QWidget* parent);
// A grey, wrapping explanation.
QLabel* note(const QString& text, QWidget* parent);

} // namespace hygrowart
