/*
 * Draws a table's heading row with wrapped texts and sizes the row to fit them. Changes of model,
 * keys, font, column count or column width lead to apply_heading_layout(), as does the late
 * arrival of the dictionary. It stores the wrapped texts and the largest line count; the size
 * methods and paintSection() read these and wrap nothing themselves. Tips are found by column key,
 * minimum widths by logical index.
 */
#include "ui/wrapped_header_view.h"

#include "shell/table_layout.h"

#include <QApplication>
#include <QEvent>
#include <QHelpEvent>
#include <QPainter>
#include <QStyleOptionHeader>
#include <QToolTip>

#include <algorithm>

namespace hygrowart {

namespace {

constexpr int MAXIMUM_HEADING_LINES = 3;
constexpr int PADDING_SIDES = 4;
constexpr int WRAP_MARGIN = HEADING_WRAP_MARGIN;
// Wrapping must use less width than painting offers, or finished lines could be cut with "…". A
// column of 130 pixels wraps at 130 - 12 = 118 and paints into 130 - 8 = 122.
static_assert(WRAP_MARGIN > 2 * PADDING_SIDES);
constexpr int PADDING_TOP = 3;
// Total vertical padding of a heading: 3 pixels above, 3 below the last line.
constexpr int PADDING_VERTICAL = 6;

// The German dictionary once loaded; until then headings wrap at their own hyphens, blanks and
// the known break points of the program's heading words, and every heading row wraps again when
// the dictionary arrives.
const HyphenationDictionary* heading_hyphenation()
{
    preload_german_hyphenation([] {
        if (QCoreApplication* application = QCoreApplication::instance()) {
            // Queued to the application object, so the widgets are touched on its thread whichever
            // thread reports the dictionary. It also keeps a layout that is still running from
            // being entered again.
            QMetaObject::invokeMethod(
                application,
                [] {
                    for (QWidget* widget : QApplication::allWidgets()) {
                        if (auto* header = qobject_cast<WrappedHeaderView*>(widget)) {
                            header->apply_heading_layout();
                        }
                    }
                },
                Qt::QueuedConnection);
        }
    });
    return german_hyphenation_if_loaded();
}

} // namespace

WrappedHeaderView::WrappedHeaderView(QWidget* parent) : QHeaderView(Qt::Horizontal, parent)
{
    // A header created on its own ignores clicks by default; without this a click on a heading
    // could not sort.
    setSectionsClickable(true);
    setHighlightSections(false);
    setDefaultAlignment(Qt::AlignHCenter | Qt::AlignTop);
    connect(this, &QHeaderView::sectionResized, this, &WrappedHeaderView::on_section_resized);
    connect(this, &QHeaderView::sectionCountChanged, this, [this] { apply_heading_layout(); });
}

void WrappedHeaderView::setModel(QAbstractItemModel* new_model)
{
    // The old connections go first. Otherwise a replaced model would still trigger layouts, and
    // setting the same model twice would run each layout twice.
    for (const QMetaObject::Connection& connection : _model_connections) {
        disconnect(connection);
    }
    _model_connections.clear();
    QHeaderView::setModel(new_model);
    if (new_model != nullptr) {
        // A changed heading text (the temperature unit) is wrapped anew.
        _model_connections.push_back(
            connect(new_model, &QAbstractItemModel::headerDataChanged, this, [this] { apply_heading_layout(); }));
        _model_connections.push_back(
            connect(new_model, &QAbstractItemModel::modelReset, this, [this] { apply_heading_layout(); }));
    }
    apply_heading_layout();
}

void WrappedHeaderView::set_column_keys(std::vector<std::string> keys)
{
    _keys = std::move(keys);
    apply_heading_layout();
}

// With two keys set, column 2 yields "2". Tips and logical_index_of() use this same fallback, so a
// column without a key can still be addressed by its number.
std::string WrappedHeaderView::column_key(int logical_index) const
{
    if (logical_index >= 0 && static_cast<std::size_t>(logical_index) < _keys.size()) {
        return _keys[static_cast<std::size_t>(logical_index)];
    }
    return std::to_string(logical_index);
}

// The first match wins if a key occurs twice.
int WrappedHeaderView::logical_index_of(const std::string& key) const
{
    for (int index = 0; index < count(); ++index) {
        if (column_key(index) == key) {
            return index;
        }
    }
    return -1;
}

QString WrappedHeaderView::heading_tip(int logical_index) const
{
    const auto found = _tips.find(column_key(logical_index));
    return found == _tips.end() ? QString() : found->second;
}

// Widens a column that is too narrow at once; a wider one keeps its width. Later resizes are
// checked in on_section_resized().
void WrappedHeaderView::set_minimum_width(int logical_index, int pixels)
{
    _minimum_widths[logical_index] = pixels;
    if (sectionSize(logical_index) < pixels) {
        resizeSection(logical_index, pixels);
    }
}

// Adds the margin that apply_heading_layout() subtracts again: a heading that needs 60 pixels
// gives 72, and a section of 72 wraps at 60. Both must use the same font, line limit and
// dictionary, or the promised width would not match the layout.
int WrappedHeaderView::heading_minimum_width(int logical_index) const
{
    const QFontMetrics metrics(font());
    const MeasureText measure = [&metrics](const QString& text) { return metrics.horizontalAdvance(text); };
    return heading_wrap_width(unwrapped_heading(logical_index), measure, MAXIMUM_HEADING_LINES, heading_hyphenation())
        + WRAP_MARGIN;
}

QString WrappedHeaderView::unwrapped_heading(int logical_index) const
{
    if (model() == nullptr) {
        return {};
    }
    QString text = model()->headerData(logical_index, orientation(), Qt::DisplayRole).toString();
    // Line feeds from the model would otherwise be counted as wrapped lines by
    // apply_heading_layout().
    text.replace(u'\n', u' ');
    return text;
}

QString WrappedHeaderView::wrapped_heading(int logical_index) const
{
    const auto found = _wrapped.find(logical_index);
    // Hidden columns have no entry in _wrapped, so they fall back to the plain text.
    return found == _wrapped.end() ? unwrapped_heading(logical_index) : found->second;
}

void WrappedHeaderView::apply_heading_layout()
{
    const QFontMetrics metrics(font());
    const MeasureText measure = [&metrics](const QString& text) { return metrics.horizontalAdvance(text); };
    const HyphenationDictionary* dictionary = heading_hyphenation();
    _wrapped.clear();
    int lines = 1;
    for (int logical = 0; logical < count(); ++logical) {
        if (isSectionHidden(logical)) {
            // A hidden column must not make the row taller than the visible headings need.
            continue;
        }
        // Keeps the wrap width positive in very narrow columns: a section of 20 pixels would leave
        // 8 and gets 12 instead.
        const int width = std::max(sectionSize(logical) - WRAP_MARGIN, WRAP_MARGIN);
        const QString wrapped
            = wrap_german_heading(unwrapped_heading(logical), width, measure, MAXIMUM_HEADING_LINES, dictionary);
        _wrapped[logical] = wrapped;
        lines = std::max(lines, static_cast<int>(wrapped.count(u'\n')) + 1);
    }
    _lines = lines;
    const int height = sizeHint().height();
    // Dragging a column brings a layout with every step, and the table needs to lay itself out
    // anew just when the height differs. _height starts at -1, so the first layout is always
    // reported.
    if (height != _height) {
        _height = height;
        updateGeometry();
        // The table takes the row's height from sizeHint() when its header reports new geometry.
        emit geometriesChanged();
    }
    // Needed even at an unchanged height, since the breaks within the headings may have moved.
    viewport()->update();
}

QSize WrappedHeaderView::sizeHint() const
{
    QSize size = QHeaderView::sizeHint();
    // Three lines with a spacing of 15 pixels give 3 * 15 + 6 = 51. sectionSizeFromContents() must
    // use the same formula, so that sections and row agree on the height.
    size.setHeight(_lines * QFontMetrics(font()).lineSpacing() + PADDING_VERTICAL);
    return size;
}

QSize WrappedHeaderView::sectionSizeFromContents(int logical_index) const
{
    QSize size = QHeaderView::sectionSizeFromContents(logical_index);
    size.setHeight(_lines * QFontMetrics(font()).lineSpacing() + PADDING_VERTICAL);
    return size;
}

void WrappedHeaderView::paintSection(QPainter* painter, const QRect& rect, int logical_index) const
{
    if (!rect.isValid()) {
        return;
    }
    // The style draws the section with its sort arrow; the wrapped lines go on top, anchored at
    // the top so that one-line headings line up with the first line of their neighbours.
    QStyleOptionHeader option;
    initStyleOptionForIndex(&option, logical_index);
    option.rect = rect;
    // Left in place, the style would draw the unwrapped heading beneath the wrapped lines.
    option.text.clear();
    painter->save();
    style()->drawControl(QStyle::CE_Header, &option, painter, this);
    painter->restore();
    painter->save();
    painter->setFont(font());
    painter->setPen(palette().color(QPalette::ButtonText));
    // A line wider than its column (the column was made narrower than the heading needs) shows
    // its beginning and "…" rather than its middle.
    const QRect text_rect = rect.adjusted(PADDING_SIDES, PADDING_TOP, -PADDING_SIDES, 0);
    QStringList lines = wrapped_heading(logical_index).split(u'\n');
    for (QString& line : lines) {
        // Each line is shortened by itself, so one word that is too long does not cost the other
        // lines their text.
        line = painter->fontMetrics().elidedText(line, Qt::ElideRight, text_rect.width());
    }
    painter->drawText(text_rect, Qt::AlignHCenter | Qt::AlignTop, lines.join(u'\n'));
    painter->restore();
}

bool WrappedHeaderView::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const int logical = logicalIndexAt(help->pos());
        // The index is -1 where the pointer is beyond the last section.
        const QString tip = logical >= 0 ? heading_tip(logical) : QString();
        if (tip.isEmpty()) {
            QToolTip::hideText();
            event->ignore();
            // Reports the event as handled even without a tip; otherwise the base class would look
            // for one in the model.
            return true;
        }
        // Bound to the heading, so the tip changes or closes when the pointer leaves it.
        const QRect section(sectionViewportPosition(logical), 0, sectionSize(logical), viewport()->height());
        QToolTip::showText(help->globalPos(), tip, viewport(), section);
        return true;
    }
    return QHeaderView::viewportEvent(event);
}

void WrappedHeaderView::changeEvent(QEvent* event)
{
    QHeaderView::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        // Both the breaks and the row's height were measured with the old font.
        apply_heading_layout();
    }
}

// With a minimum of 80, a drag to 60 calls resizeSection(80), which emits sectionResized and
// enters this function again. That inner call does the layout and the outer one returns. The flag
// prevents endless recursion should the section still end up below its minimum, for instance under
// a smaller maximum section size.
void WrappedHeaderView::on_section_resized(int logical_index, int /*old_size*/, int new_size)
{
    const auto minimum = _minimum_widths.find(logical_index);
    if (minimum != _minimum_widths.end() && new_size < minimum->second && !_enforcing_minimum) {
        _enforcing_minimum = true;
        resizeSection(logical_index, minimum->second);
        _enforcing_minimum = false;
        return; // the second resize re-wraps
    }
    apply_heading_layout();
}

} // namespace hygrowart
