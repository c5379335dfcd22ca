#include "shell/table_layout.h"

#include "shell/app_settings.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>

#include <hyphen.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace hygrowart {

namespace {

// In whatever unit the measuring callback returns. Narrower requests are raised to this, and the
// search for a heading's width starts here.
constexpr int MINIMUM_WRAP_WIDTH = 24;
// Letters a dictionary break leaves on either side.
constexpr int LETTERS_AROUND_BREAK = 2;

} // namespace

struct HyphenationDictionary::Patterns {
    HyphenDict* dict;
};

// A missing or unreadable file is no error: the object stays empty, and break_points then finds no
// breaks.
HyphenationDictionary::HyphenationDictionary(const QString& path)
{
    if (path.isEmpty() || !QFile::exists(path)) {
        return;
    }
    HyphenDict* dict = hnj_hyphen_load(QFile::encodeName(path).constData());
    if (dict == nullptr) {
        return;
    }
    _dictionary = new Patterns {dict};
    // The dictionary file sets its own encoding, and words must be handed to the library in that
    // same one.
    _utf8 = dict->utf8 != 0;
}

// The library's dictionary is freed before the holder, which has the only pointer to it.
HyphenationDictionary::~HyphenationDictionary()
{
    if (_dictionary != nullptr) {
        hnj_hyphen_free(_dictionary->dict);
        delete _dictionary;
    }
}

namespace {

// A run written in capitals is an acronym or a unit ("RSSI", "CO"): never split.
bool written_in_capitals(const QString& run)
{
    return std::all_of(run.begin(), run.end(), [](QChar letter) { return letter.isUpper(); });
}

// The break points of a word from those of its runs of letters: the patterns know words, not
// hyphens, dots or units, so each run is asked alone, in lower case.
std::vector<int> word_break_points(
    const QString& word, const std::function<std::vector<int>(const QString& lower_run)>& points_of_run)
{
    std::vector<int> points;
    int start = 0;
    while (start < word.size()) {
        if (!word[start].isLetter()) {
            ++start;
            continue;
        }
        int end = start;
        while (end < word.size() && word[end].isLetter()) {
            ++end;
        }
        const QString run = word.mid(start, end - start);
        if (run.size() >= qsizetype {2} * LETTERS_AROUND_BREAK && !written_in_capitals(run)) {
            for (const int point : points_of_run(run.toLower())) {
                points.push_back(start + point);
            }
        }
        start = end;
    }
    return points;
}

} // namespace

std::vector<int> HyphenationDictionary::break_points(const QString& word) const
{
    if (_dictionary == nullptr) {
        return {};
    }
    return word_break_points(word, [this](const QString& run) {
        std::vector<int> points;
        const int length = static_cast<int>(run.size());
        QByteArray bytes;
        // The library answers per byte, but callers need characters. In UTF-8 "längste" has 8
        // bytes, of which bytes 1 and 2 both belong to character 1. A break after byte 5, the "s",
        // is therefore one after character 4, so 5 characters stand to its left.
        std::vector<int> char_of_byte; // the character each encoded byte belongs to
        for (int index = 0; index < length; ++index) {
            // Encoding one QChar at a time is sound because halves of surrogate pairs are no
            // letters and so never reach this run.
            const QString one = run.mid(index, 1);
            QByteArray encoded;
            if (_utf8) {
                encoded = one.toUtf8();
            } else if (run[index].unicode() <= 0xFF) {
                encoded = one.toLatin1();
            } else {
                return points; // a letter the patterns cannot know
            }
            bytes += encoded;
            char_of_byte.insert(char_of_byte.end(), static_cast<std::size_t>(encoded.size()), index);
        }
        // The library asks for a buffer at least five bytes longer than the word.
        std::vector<char> hyphens(static_cast<std::size_t>(bytes.size()) + 5, '0');
        char** rep = nullptr;
        int* pos = nullptr;
        int* cut = nullptr;
        // Zero means success; on failure the run simply has no breaks. The null argument declines
        // the ready-hyphenated text, as only the positions are used.
        if (hnj_hyphen_hyphenate3(_dictionary->dict, bytes.constData(), static_cast<int>(bytes.size()), hyphens.data(),
                nullptr, &rep, &pos, &cut, LETTERS_AROUND_BREAK, LETTERS_AROUND_BREAK, LETTERS_AROUND_BREAK,
                LETTERS_AROUND_BREAK)
            == 0) {
            // Stops one byte early: there is no break after the last byte, and the body looks at
            // the byte that follows.
            for (int byte = 0; byte + 1 < bytes.size(); ++byte) {
                // Only plain breaks: a break that changes letters cannot be shown by a hyphen alone.
                const bool replaced = rep != nullptr && rep[byte] != nullptr;
                const int character = char_of_byte[static_cast<std::size_t>(byte)];
                const bool last_byte_of_char = char_of_byte[static_cast<std::size_t>(byte) + 1] != character;
                const int left = character + 1;
                // The library marks a permitted break with an odd digit. '0' has an even character
                // code, so the lowest bit of the character tells odd from even. The letter minimum
                // is checked again here in characters.
                if ((hyphens[static_cast<std::size_t>(byte)] & 1) && !replaced && last_byte_of_char
                    && left >= LETTERS_AROUND_BREAK && length - left >= LETTERS_AROUND_BREAK) {
                    points.push_back(left);
                }
            }
        }
        // The library allocates these three arrays and leaves them to the caller. They are freed
        // outside the success branch so that a failed call does not leak them; free accepts null.
        if (rep != nullptr) {
            for (int byte = 0; byte < bytes.size(); ++byte) {
                std::free(rep[byte]);
            }
            std::free(rep);
        }
        std::free(pos);
        std::free(cut);
        return points;
    });
}

// Stands in for the dictionary while none is loaded. The keys are in lower case because
// word_break_points lowers each run before asking; a word that is not listed has no breaks.
std::vector<int> heading_word_break_points(const QString& word)
{
    // The dictionary's break points of every word in the program's own column headings, so that
    // they wrap at the first paint; the patterns take seconds to load. A test compares this
    // table with the dictionary.
    // clang-format off
    static const std::map<QString, std::vector<int>> KNOWN = {
        {QStringLiteral("erreichbar"), {2, 7}},
        {QStringLiteral("name"), {2}},
        {QStringLiteral("bluetooth"), {4}},
        {QStringLiteral("adresse"), {5}},
        {QStringLiteral("temperatur"), {3, 5, 7}},
        {QStringLiteral("feuchte"), {5}},
        {QStringLiteral("taupunkt"), {3}},
        {QStringLiteral("dampfdruck"), {5}},
        {QStringLiteral("batterie"), {3, 5}},
        {QStringLiteral("zuerst"), {2}},
        {QStringLiteral("gesehen"), {2, 4}},
        {QStringLiteral("sichtungen"), {4, 7}},
        {QStringLiteral("differenz"), {3, 5}},
        {QStringLiteral("längste"), {5}},
        {QStringLiteral("zuletzt"), {2}},
        {QStringLiteral("quelle"), {4}},
    };
    // clang-format on
    return word_break_points(word, [](const QString& run) {
        const auto found = KNOWN.find(run);
        return found == KNOWN.end() ? std::vector<int> {} : found->second;
    });
}

// The first existing file wins, so the program's own copy goes before the system's. An empty
// result is a valid answer: it leads to a dictionary without breaks.
QString find_german_hyphenation_patterns()
{
    const QString name = QStringLiteral("hyphen/hyph_de_DE.dic");
    QStringList candidates;
    if (QCoreApplication::instance() != nullptr) {
        candidates << resource_path(name);
    }
    candidates << QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, name);
    candidates << QStringLiteral("/usr/share/") + name << QStringLiteral("/usr/local/share/") + name;
    for (const QString& candidate : candidates) {
        if (QFile::exists(candidate)) {
            return candidate;
        }
    }
    return {};
}

namespace {

// The one load of the process. Shared with the loading thread, so that a program ending during
// the load never frees what the thread still writes.
struct DictionaryLoad {
    std::promise<std::shared_ptr<const HyphenationDictionary>> promise;
    // Must stay below the promise, since members are initialised in the order of their
    // declaration. A shared future lets any number of callers read the one result.
    std::shared_future<std::shared_ptr<const HyphenationDictionary>> result = promise.get_future().share();
};

// Guards the pointer below, not the loading itself. Once set, the pointer is never replaced, so
// references to the dictionary stay valid.
std::mutex dictionary_mutex;
std::shared_ptr<DictionaryLoad> dictionary_load;

} // namespace

// Blocks until the dictionary is there. The first caller claims the load under the lock and does
// it itself; later ones, or all of them after a preload, wait for that result.
const HyphenationDictionary& german_hyphenation()
{
    std::shared_ptr<DictionaryLoad> load;
    bool load_here = false;
    {
        const std::lock_guard lock(dictionary_mutex);
        if (!dictionary_load) {
            dictionary_load = std::make_shared<DictionaryLoad>();
            load_here = true;
        }
        load = dictionary_load;
    }
    if (load_here) {
        // Done after the lock is released, so german_hyphenation_if_loaded can still answer at
        // once during a slow load.
        load->promise.set_value(std::make_shared<const HyphenationDictionary>(find_german_hyphenation_patterns()));
    }
    // The load (and with it the dictionary) lives until the process ends.
    return *load->result.get();
}

// Does nothing when a load has already begun or finished, and then on_loaded is never called.
// Otherwise on_loaded runs on the loading thread, so work on widgets has to be passed to the main
// thread.
void preload_german_hyphenation(std::function<void()> on_loaded)
{
    std::shared_ptr<DictionaryLoad> load;
    {
        const std::lock_guard lock(dictionary_mutex);
        if (dictionary_load) {
            return;
        }
        dictionary_load = std::make_shared<DictionaryLoad>();
        load = dictionary_load;
    }
    // The file name is looked up here, where the application object is sure to exist.
    std::thread([load, path = find_german_hyphenation_patterns(), on_loaded = std::move(on_loaded)] {
        // The result is published before the callback, which can therefore already use the
        // dictionary.
        load->promise.set_value(std::make_shared<const HyphenationDictionary>(path));
        if (on_loaded) {
            on_loaded();
        }
    }).detach();
}

// The variant that does not wait for the load: null while none was started or it is still running.
// A caller can pass that null on as the dictionary and gets the built-in table.
const HyphenationDictionary* german_hyphenation_if_loaded()
{
    std::shared_ptr<DictionaryLoad> load;
    {
        const std::lock_guard lock(dictionary_mutex);
        load = dictionary_load;
    }
    // Waiting for zero seconds only asks whether the result is ready.
    if (!load || load->result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        return nullptr;
    }
    return load->result.get().get();
}

// Returns the part for this line, with its hyphen, and the rest of the word, or nothing when even
// the shortest part is too wide. A hyphen of the word's own is preferred even if a dictionary
// break would fill the line better.
std::optional<std::pair<QString, QString>> _dictionary_split(
    const QString& word, int maximum_width, const MeasureText& measure, const HyphenationDictionary* dictionary)
{
    // The word's own hyphens first, from its end: the longest fitting left part.
    for (qsizetype index = word.size() - 2; index >= 0; --index) {
        // The search starts at the last character but one, as a split after a closing hyphen would
        // leave an empty rest.
        if (word[index] == u'-') {
            const QString left = word.left(index + 1);
            if (measure(left) <= maximum_width) {
                return std::pair {left, word.mid(index + 1)};
            }
        }
    }
    const std::vector<int> points
        = dictionary != nullptr ? dictionary->break_points(word) : heading_word_break_points(word);
    for (auto point = points.rbegin(); point != points.rend(); ++point) {
        // The added hyphen is measured too, since it takes up room on the line.
        const QString left = word.left(*point) + u'-';
        if (measure(left) <= maximum_width) {
            return std::pair {left, word.mid(*point)};
        }
    }
    return std::nullopt;
}

// Can wait for the dictionary to load; the overload with a dictionary argument does not.
std::optional<std::pair<QString, QString>> _dictionary_split(
    const QString& word, int maximum_width, const MeasureText& measure)
{
    return _dictionary_split(word, maximum_width, measure, &german_hyphenation());
}

// Never returns more than maximum_lines lines and never drops text: what does not fit is joined to
// the last line, which may then be wider than asked. Existing line breaks count as blanks, and
// text without words gives an empty result.
QString wrap_german_heading(const QString& text, int maximum_width, const MeasureText& measure, int maximum_lines,
    const HyphenationDictionary* dictionary)
{
    maximum_width = std::max(maximum_width, MINIMUM_WRAP_WIDTH);
    maximum_lines = std::max(maximum_lines, 1);
    QString flat = text;
    flat.replace(u'\n', u' ');
    static const QRegularExpression WHITESPACE(QStringLiteral("\\s+"));
    const QStringList words = flat.split(WHITESPACE, Qt::SkipEmptyParts);
    QStringList lines;
    QString current;
    const auto finish_or_append = [&](const QString& part) {
        if (lines.size() < maximum_lines) {
            lines << part;
        } else {
            lines.back() += u' ' + part;
        }
    };
    for (QString word : words) {
        // Once the last line is finished, every remaining word belongs on it, even one that
        // would fit on a line of its own.
        if (lines.size() >= maximum_lines) {
            lines.back() += u' ' + word;
            continue;
        }
        const QString candidate = current.isEmpty() ? word : QString(current + u' ' + word);
        if (measure(candidate) <= maximum_width) {
            current = candidate;
            continue;
        }
        // The line so far is closed before the word is looked at alone, so a word is cut only when
        // a whole line is too narrow for it.
        if (!current.isEmpty()) {
            lines << current;
            current.clear();
        }
        // Cuts while a further line remains for the rest. At 10 units per character and a width of
        // 80, "Temperatur" needs 100; the break at 7 gives "Tempera-", exactly 80, and "tur" goes
        // on.
        while (measure(word) > maximum_width && lines.size() < maximum_lines - 1) {
            const auto split = _dictionary_split(word, maximum_width, measure, dictionary);
            if (!split) {
                break;
            }
            lines << split->first;
            word = split->second;
        }
        // Closing the previous line may have used up the last one; the word then joins it.
        if (lines.size() >= maximum_lines) {
            lines.back() += u' ' + word;
        } else {
            current = word;
        }
    }
    if (!current.isEmpty()) {
        finish_or_append(current);
    }
    return lines.join(u'\n');
}

QString wrap_german_heading(const QString& text, int maximum_width, const MeasureText& measure, int maximum_lines)
{
    return wrap_german_heading(text, maximum_width, measure, maximum_lines, &german_hyphenation());
}

// Finds the narrowest width at which every wrapped line fits, by halving the range between the
// minimum and the one-line width. This relies on a width above a fitting one fitting as well. The
// result holds for wrapping with the same measure, line limit and dictionary.
int heading_wrap_width(
    const QString& text, const MeasureText& measure, int maximum_lines, const HyphenationDictionary* dictionary)
{
    const auto fits = [&](int width) {
        const QStringList lines = wrap_german_heading(text, width, measure, maximum_lines, dictionary).split(u'\n');
        return std::all_of(lines.begin(), lines.end(), [&](const QString& line) { return measure(line) <= width; });
    };
    QString flat = text;
    flat.replace(u'\n', u' ');
    // On one line the heading always fits; a narrower width fits while no word must be cut.
    int low = MINIMUM_WRAP_WIDTH;
    // simplified() collapses blanks as the wrapping does, so both measure the same text.
    int high = std::max(low, measure(flat.simplified()));
    while (low < high) {
        const int middle = low + (high - low) / 2;
        if (fits(middle)) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    return high;
}

namespace {
std::vector<std::pair<std::string, int>> fit_widths(const std::vector<std::string>& visible,
    const std::vector<std::map<std::string, int>>& levels, int available, bool widest_first_at_the_bottom);
} // namespace

std::vector<std::pair<std::string, int>> fit_visible_widths(const std::vector<std::string>& visible,
    const std::map<std::string, int>& minimum, const std::map<std::string, int>& preferred, int available)
{
    return fit_widths(visible, {minimum, preferred}, available, false);
}

std::vector<std::pair<std::string, int>> fit_visible_widths(
    const std::vector<std::string>& visible, const std::vector<std::map<std::string, int>>& levels, int available)
{
    return fit_widths(visible, levels, available, levels.size() > 2);
}

namespace {

std::vector<std::pair<std::string, int>> fit_widths(const std::vector<std::string>& visible,
    const std::vector<std::map<std::string, int>>& levels, int available, bool widest_first_at_the_bottom)
{
    std::vector<std::pair<std::string, int>> widths;
    std::set<std::string> seen;
    for (const std::string& key : visible) {
        if (seen.insert(key).second) {
            widths.emplace_back(key, 0);
        }
    }
    if (widths.empty()) {
        return widths;
    }
    // Each column's width at every level: at least 1, never below the level before, a missing
    // value is the one before.
    const std::size_t level_count = std::max<std::size_t>(levels.size(), 1);
    std::vector<std::vector<long long>> at(level_count, std::vector<long long>(widths.size(), 1));
    std::vector<long long> totals(level_count, 0);
    for (std::size_t level = 0; level < level_count; ++level) {
        for (std::size_t index = 0; index < widths.size(); ++index) {
            const long long before = level == 0 ? 1 : at[level - 1][index];
            long long width = before;
            if (level < levels.size()) {
                const auto found = levels[level].find(widths[index].first);
                if (found != levels[level].end()) {
                    width = std::max<long long>(found->second, before);
                }
            }
            at[level][index] = width;
            totals[level] += width;
        }
    }
    const long long target = std::max<long long>(totals.front(), available);

    // Shrinking: between the two neighbouring levels whose totals enclose the target, every
    // column takes the same share of its own step.
    std::size_t upper = 1;
    while (upper < level_count && totals[upper] < target) {
        ++upper;
    }
    if (upper == 1 && widest_first_at_the_bottom && level_count > 1 && totals[1] > target) {
        // Down to the narrowest level the widest columns give first: the fewest texts are cut.
        const std::vector<long long>& low = at[0];
        const std::vector<long long>& high = at[1];
        const auto filled = [&](long long level) {
            long long sum = 0;
            for (std::size_t index = 0; index < widths.size(); ++index) {
                sum += std::clamp(level, low[index], high[index]);
            }
            return sum;
        };
        long long least = 0;
        long long most = *std::max_element(high.begin(), high.end());
        while (least < most) { // the highest level that fills no more than the target
            const long long middle = least + (most - least + 1) / 2;
            if (filled(middle) <= target) {
                least = middle;
            } else {
                most = middle - 1;
            }
        }
        long long remainder = target - filled(least);
        for (std::size_t index = widths.size(); index-- > 0;) {
            long long width = std::clamp(least, low[index], high[index]);
            if (remainder > 0 && width == least && width < high[index]) {
                ++width;
                --remainder;
            }
            widths[index].second = static_cast<int>(width);
        }
        return widths;
    }
    if (upper < level_count && totals[upper] > target) {
        const std::vector<long long>& low = at[upper - 1];
        const std::vector<long long>& high = at[upper];
        const double ratio
            = static_cast<double>(target - totals[upper - 1]) / static_cast<double>(totals[upper] - totals[upper - 1]);
        long long sum = 0;
        for (std::size_t index = 0; index < widths.size(); ++index) {
            const double exact
                = static_cast<double>(low[index]) + static_cast<double>(high[index] - low[index]) * ratio;
            // nearbyint rounds halves to the even neighbour in the default rounding mode.
            widths[index].second = static_cast<int>(std::nearbyint(exact));
            sum += widths[index].second;
        }
        // The rounding's remainder goes to the last column that can take it without leaving
        // its step, so that a column kept whole is not cut by a pixel.
        long long remainder = target - sum;
        for (std::size_t index = widths.size(); index-- > 0 && remainder != 0;) {
            const long long width = widths[index].second;
            const long long change
                = remainder < 0 ? std::max(remainder, low[index] - width) : std::min(remainder, high[index] - width);
            widths[index].second = static_cast<int>(width + change);
            remainder -= change;
        }
        widths.back().second += static_cast<int>(remainder);
        return widths;
    }

    // Widening: the widest level, and what is left over in proportion to it.
    const std::vector<long long>& widest = upper < level_count ? at[upper] : at.back();
    const long long widest_total = upper < level_count ? totals[upper] : totals.back();
    for (std::size_t index = 0; index < widths.size(); ++index) {
        widths[index].second = static_cast<int>(widest[index]);
    }
    const long long extra = target - widest_total;
    if (extra <= 0 || upper < level_count) {
        return widths;
    }
    long long given = 0;
    for (std::size_t index = 0; index + 1 < widths.size(); ++index) {
        const long long share = extra * widest[index] / widest_total;
        widths[index].second += static_cast<int>(share);
        given += share;
    }
    widths.back().second += static_cast<int>(extra - given);
    return widths;
}

} // namespace

} // namespace hygrowart
