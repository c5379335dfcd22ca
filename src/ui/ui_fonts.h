#pragma once

// The program's fonts: Segoe UI where it exists (Windows), else the platform's default face, at
// the same point sizes.

#include <QApplication>
#include <QFont>
#include <QFontDatabase>

namespace hygrowart {

inline QFont ui_font(double point_size, bool bold = false, bool italic = false)
{
    static const bool segoe = QFontDatabase::families().contains(QStringLiteral("Segoe UI"));
    QFont font = QApplication::font();
    if (segoe) {
        font.setFamily(QStringLiteral("Segoe UI"));
    }
    font.setPointSizeF(point_size);
    font.setBold(bold);
    font.setItalic(italic);
    return font;
}

// Consolas where it exists (Windows), else the platform's fixed-width face.
inline QFont monospace_font(double point_size)
{
    static const bool consolas = QFontDatabase::families().contains(QStringLiteral("Consolas"));
    QFont font = consolas ? QFont(QStringLiteral("Consolas")) : QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(point_size);
    return font;
}

} // namespace hygrowart
