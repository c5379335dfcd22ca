#pragma once

// How table headings wrap and how displayed columns share a table's width. Pure functions: the
// width of a text comes from a `measure` callback (pixels in the heading font), so the rules
// work with any font and are tested with a fixed-width one. German words split at their own
// hyphens first, then at the break points of the German hyphenation dictionary (libhyphen with
// the de_DE patterns), which is loaded once on first use; without the dictionary, words only
// split at their own hyphens.

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hygrowart {

// Pixel width of a text in the font that will draw it.
using MeasureText = std::function<int(const QString& text)>;

// A hyphenation dictionary of the pattern format libhyphen reads (ISO 8859-1 or UTF-8).
class HyphenationDictionary {
public:
    // Loads the patterns; an unreadable file gives a dictionary without break points.
    explicit HyphenationDictionary(const QString& path);
    ~HyphenationDictionary();
    HyphenationDictionary(const HyphenationDictionary&) = delete;
    HyphenationDictionary& operator=(const HyphenationDictionary&) = delete;

    bool loaded() const { return _dictionary != nullptr; }
    // Positions inside `word` where it may break (a break at n keeps n characters on the left),
    // ascending; only inside runs of letters, with at least two letters on either side, and
    // never inside a run written in capitals (an acronym such as "RSSI").
    std::vector<int> break_points(const QString& word) const;

private:
    struct Patterns;
    Patterns* _dictionary = nullptr;
    bool _utf8 = false;
};

// The break points the dictionary gives the words of the program's own column headings, known
// without loading it; none for other words. Like break_points(), words in capitals never break.
std::vector<int> heading_word_break_points(const QString& word);

// The de_DE patterns: "hyphen/hyph_de_DE.dic" among the program's shipped files (resource_path),
// then in the system's shared data folders (/usr/share/hyphen on Debian). Empty when none is
// installed.
QString find_german_hyphenation_patterns();
// The German dictionary of the process, loaded on the first call (or waiting for a preload
// under way); thread-safe. Without an installed dictionary it has no break points.
const HyphenationDictionary& german_hyphenation();
// The patterns take seconds to load, too long for a window to wait: starts loading them on a
// thread of its own unless loading has begun. `on_loaded` runs on that thread once they are ready.
void preload_german_hyphenation(std::function<void()> on_loaded = {});
// The dictionary once it is loaded, else null; never waits.
const HyphenationDictionary* german_hyphenation_if_loaded();

// Splits a word that is too wide into a left part that fits `maximum_width` and the rest: at the
// last of its own hyphens that leaves a fitting left part (the hyphen stays left), else at the
// dictionary break point with the longest fitting left part (plus a "-"). Nothing when neither
// gives a fitting left part.
std::optional<std::pair<QString, QString>> _dictionary_split(
    const QString& word, int maximum_width, const MeasureText& measure);
// The same with a given dictionary (null: own hyphens and the known break points of the
// program's heading words).
std::optional<std::pair<QString, QString>> _dictionary_split(
    const QString& word, int maximum_width, const MeasureText& measure, const HyphenationDictionary* dictionary);

// The heading with line feeds inserted so that each line fits `maximum_width` (at least 24)
// where words allow it, on at most `maximum_lines` lines (at least 1): the last line takes every
// word that is left, even when it overflows. Line feeds in the text count as blanks.
QString wrap_german_heading(const QString& text, int maximum_width, const MeasureText& measure, int maximum_lines = 3);
QString wrap_german_heading(const QString& text, int maximum_width, const MeasureText& measure, int maximum_lines,
    const HyphenationDictionary* dictionary);

// The least wrap width at which every line of the wrapped heading fits: below it a word would be
// cut where no break point allows it. At least 24.
int heading_wrap_width(
    const QString& text, const MeasureText& measure, int maximum_lines, const HyphenationDictionary* dictionary);

// Widths of the displayed columns (`visible`, repeats dropped, first kept) that fill `available`
// pixels: shrunk proportionally between minimum and preferred when the preferred widths do not
// fit, widened in proportion to the preferred widths when they leave room; never below the
// minimums, whose sum is the least the result fills. Minimums are at least 1 (a missing one is
// 1), preferred widths at least their minimum (a missing one is the minimum).
std::vector<std::pair<std::string, int>> fit_visible_widths(const std::vector<std::string>& visible,
    const std::map<std::string, int>& minimum, const std::map<std::string, int>& preferred, int available);
// The same with any number of levels, narrowest first (each at least the one before; a missing
// value is the one before): the table shrinks through the widest levels first, so a column
// gives up room of a later level only once every column is down to it. What rounding leaves
// over goes to the last column that stays between the two levels. With more than two levels the
// last step, down to the narrowest, takes from the widest columns first, so that as few columns
// as possible are cut. With {minimum, preferred} it is the function above.
std::vector<std::pair<std::string, int>> fit_visible_widths(
    const std::vector<std::string>& visible, const std::vector<std::map<std::string, int>>& levels, int available);

} // namespace hygrowart
