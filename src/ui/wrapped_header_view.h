#pragma once

// A table heading row whose headings wrap onto up to three lines, hyphenating German words, and
// grow the row to the most-wrapped heading. The unwrapped texts come from the model's heading
// data, so a model that changes a heading (the temperature unit) is re-wrapped. Each column has
// a key ("temperature", …) that names its minimum width and its tip.

#include <QHeaderView>

#include <map>
#include <string>
#include <vector>

namespace hygrowart {

// Pixels of a column that its wrapped heading leaves free: the padding of 4 on either side and a
// little air. The sort arrow needs none; the styles draw it above or across the heading.
inline constexpr int HEADING_WRAP_MARGIN = 12;

class WrappedHeaderView : public QHeaderView {
    Q_OBJECT

public:
    explicit WrappedHeaderView(QWidget* parent = nullptr);

    // Keys of the model's columns in model order; a column without one is keyed by its number.
    void set_column_keys(std::vector<std::string> keys);
    std::string column_key(int logical_index) const;
    // The logical column of a key, or -1.
    int logical_index_of(const std::string& key) const;
    // Tips shown while the pointer rests on a heading, by key; an empty text shows none.
    void set_heading_tips(std::map<std::string, QString> tips) { _tips = std::move(tips); }
    QString heading_tip(int logical_index) const;
    // A column that the user may not drag narrower than this (set by "Optimale Breite").
    void set_minimum_width(int logical_index, int pixels);
    // Lets every column be dragged freely again (the widths from before "Optimale Breite").
    void clear_minimum_widths() { _minimum_widths.clear(); }
    // The narrowest section in which the heading wraps onto its lines without a cut word.
    int heading_minimum_width(int logical_index) const;

    // The heading as the model gives it, line feeds as blanks.
    QString unwrapped_heading(int logical_index) const;
    // The heading as drawn now, with its line feeds.
    QString wrapped_heading(int logical_index) const;
    // Lines of the most-wrapped displayed heading (1 without any).
    int line_count() const { return _lines; }
    // Re-wraps every displayed heading for its column's width and sets the row's height.
    void apply_heading_layout();

    QSize sizeHint() const override;
    void setModel(QAbstractItemModel* model) override;

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logical_index) const override;
    QSize sectionSizeFromContents(int logical_index) const override;
    bool viewportEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void on_section_resized(int logical_index, int old_size, int new_size);

    std::vector<QMetaObject::Connection> _model_connections;
    std::vector<std::string> _keys;
    std::map<std::string, QString> _tips;
    std::map<int, int> _minimum_widths;
    std::map<int, QString> _wrapped;
    int _lines = 1;
    int _height = -1; // of the heading row when last laid out
    bool _enforcing_minimum = false;
};

} // namespace hygrowart
