/*
 * Pins down how a table shares out its column widths and breaks German headings into lines. All
 * text is measured with one fixed-width function, so the expected numbers can be worked out by
 * counting characters instead of depending on a font. The checks run from dividing the available
 * width, through wrapping a heading and splitting a single word, to finding the width a heading
 * needs, which is then fed back into the wrap. Most wrapping checks pass a null dictionary, so
 * they give the same result whether or not hyphenation patterns are installed; the one that needs
 * real patterns skips itself without them.
 */
#include "shell/table_layout.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace hygrowart;

namespace {

// Every character 10 pixels wide.
int fixed_width(const QString& text)
{
    // size() counts UTF-16 units, so a precomposed umlaut, ß or ³ is one character like any other:
    // "Längste" measures 70.
    return static_cast<int>(text.size()) * 10;
}

const MeasureText MEASURE = fixed_width;

using Widths = std::vector<std::pair<std::string, int>>;

} // namespace

TEST(FitVisibleWidths, ShrinksAndWidensAsInTheWorkedExamples)
{
    // The minimums sum to 120 and the preferred widths to 400, so 300 falls between the two and
    // 500 lies above both.
    const std::map<std::string, int> minimum = {{"a", 40}, {"b", 40}, {"c", 40}};
    const std::map<std::string, int> preferred = {{"a", 100}, {"b", 200}, {"c", 100}};
    // Shrinking hands out what is left above the minimums in proportion to preferred minus
    // minimum: 180 to share over 280. That gives a 60 * 180 / 280 = 38.6, so 79, and b 160 * 180 /
    // 280 = 102.9, so 143. The last column takes what remains, 300 - 79 - 143 = 78, which keeps
    // the sum exact despite the rounding.
    EXPECT_EQ(
        fit_visible_widths({"a", "b", "c"}, minimum, preferred, 300), (Widths {{"a", 79}, {"b", 143}, {"c", 78}}));
    // Widening scales the preferred widths themselves, here by 500 / 400 = 1.25; the minimums play
    // no part.
    EXPECT_EQ(
        fit_visible_widths({"a", "b", "c"}, minimum, preferred, 500), (Widths {{"a", 125}, {"b", 250}, {"c", 125}}));
}

TEST(FitVisibleWidths, EdgeCases)
{
    struct Case {
        const char* what;
        std::vector<std::string> visible;
        std::map<std::string, int> minimum;
        std::map<std::string, int> preferred;
        int available;
        Widths expected;
    };
    // In the rounding case one pixel is shared by two equal columns: the first gets 10 + 0.5,
    // rounded to the even 10, and the last gets 21 - 10 = 11. In the widening case 40 / 3 = 13.3
    // gives 13 twice and leaves 14. When the minimums do not fit, the result is wider than the
    // available width: 40 + 60 for 50.
    const std::vector<Case> cases = {
        {"empty list", {}, {{"a", 40}}, {{"a", 90}}, 500, {}},
        {"repeats keep the first place", {"b", "a", "b"}, {{"a", 40}, {"b", 40}}, {{"a", 100}, {"b", 100}}, 200,
            {{"b", 100}, {"a", 100}}},
        {"never below the minimums", {"a", "b"}, {{"a", 40}, {"b", 60}}, {{"a", 100}, {"b", 100}}, 50,
            {{"a", 40}, {"b", 60}}},
        {"halves round to even, the last absorbs", {"a", "b"}, {{"a", 10}, {"b", 10}}, {{"a", 11}, {"b", 11}}, 21,
            {{"a", 10}, {"b", 11}}},
        {"preferred below minimum counts as minimum", {"a", "b"}, {{"a", 50}, {"b", 50}}, {{"a", 10}, {"b", 150}}, 200,
            {{"a", 50}, {"b", 150}}},
        {"missing values: minimum 1, preferred = minimum", {"a", "x"}, {{"a", 30}}, {}, 31, {{"a", 30}, {"x", 1}}},
        {"widening gives the remainder to the last", {"a", "b", "c"}, {}, {{"a", 10}, {"b", 10}, {"c", 10}}, 40,
            {{"a", 13}, {"b", 13}, {"c", 14}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fit_visible_widths(c.visible, c.minimum, c.preferred, c.available), c.expected) << c.what;
    }
}

// A live table in small: a name and a time that must stay whole, two numbers with long headings.
// Levels: the floor (key minimums), the cells, the cells with the wrapped heading, one-line heading.
TEST(FitVisibleWidths, LevelsShrinkTheWidestFirstAndKeepCellsWholeTheLongest)
{
    const std::vector<std::string> keys = {"name", "humidity", "battery", "last_seen"};
    // The levels run from narrowest to widest, and no column gets narrower from one to the next.
    // Their sums are 228, 348, 404 and 486; these decide which two levels an available width lies
    // between.
    const std::vector<std::map<std::string, int>> levels = {
        {{"name", 42}, {"humidity", 38}, {"battery", 38}, {"last_seen", 110}},
        {{"name", 110}, {"humidity", 38}, {"battery", 40}, {"last_seen", 160}},
        {{"name", 110}, {"humidity", 64}, {"battery", 70}, {"last_seen", 160}},
        {{"name", 130}, {"humidity", 90}, {"battery", 96}, {"last_seen", 170}},
    };
    // Between the upper levels each column gets the same fraction of its own difference. 445 is
    // halfway from 404 to 486, so humidity is 64 + 13 = 77. 374 is 26 of the 56 pixels from 348 to
    // 404, so battery is 40 + 30 * 26 / 56, rounded to 54, while name and last_seen do not differ
    // between those levels and stay put.
    struct Case {
        int available;
        Widths expected;
    };
    // clang-format off
    const std::vector<Case> cases = {
        // Everything at its widest, the rest spread in proportion.
        {486 + 486, {{"name", 260}, {"humidity", 180}, {"battery", 192}, {"last_seen", 340}}},
        {486, {{"name", 130}, {"humidity", 90}, {"battery", 96}, {"last_seen", 170}}},
        // The headings wrap: name and time keep their cells, the numbers give up their one-line headings.
        {445, {{"name", 120}, {"humidity", 77}, {"battery", 83}, {"last_seen", 165}}},
        {404, {{"name", 110}, {"humidity", 64}, {"battery", 70}, {"last_seen", 160}}},
        // The numbers go down to their cells while the texts stay whole.
        {374, {{"name", 110}, {"humidity", 50}, {"battery", 54}, {"last_seen", 160}}},
        {348, {{"name", 110}, {"humidity", 38}, {"battery", 40}, {"last_seen", 160}}},
        // Only now are texts cut, the widest first, down to the floor and no further.
        {300, {{"name", 110}, {"humidity", 38}, {"battery", 40}, {"last_seen", 112}}},
        {255, {{"name", 67}, {"humidity", 38}, {"battery", 40}, {"last_seen", 110}}},
        {200, {{"name", 42}, {"humidity", 38}, {"battery", 38}, {"last_seen", 110}}},
        {100, {{"name", 42}, {"humidity", 38}, {"battery", 38}, {"last_seen", 110}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Below 348 the sharing is no longer proportional. For 300, the missing 48 all come from
        // last_seen, 160 to 112. For 255, 93 are missing: last_seen gives 50 and reaches its floor
        // of 110, then name gives the other 43 and ends at 67.
        EXPECT_EQ(fit_visible_widths(keys, levels, c.available), c.expected) << c.available;
    }
    // Two levels are the minimum and the preferred widths of the worked examples.
    EXPECT_EQ(fit_visible_widths({"a", "b", "c"},
                  std::vector<std::map<std::string, int>> {
                      {{"a", 40}, {"b", 40}, {"c", 40}}, {{"a", 100}, {"b", 200}, {"c", 100}}},
                  300),
        (Widths {{"a", 79}, {"b", 143}, {"c", 78}}));
}

TEST(WrapGermanHeading, WrapsAsInTheWorkedExamples)
{
    // "Bluetooth-" is 100 wide and fits into 110, the whole word at 170 does not; the hyphen stays
    // at the end of the first line.
    EXPECT_EQ(
        wrap_german_heading(QStringLiteral("Bluetooth-Adresse"), 110, MEASURE), QStringLiteral("Bluetooth-\nAdresse"));
    EXPECT_EQ(wrap_german_heading(QStringLiteral("Zuletzt gesehen"), 80, MEASURE), QStringLiteral("Zuletzt\ngesehen"));
}

TEST(WrapGermanHeading, LineLimitWidthAndWhitespace)
{
    struct Case {
        const char* what;
        QString text;
        int width;
        int lines;
        QString expected;
    };
    // The line limit outranks the width: the last permitted line takes everything left over, so
    // "drei vier fünf" is 140 wide in a 40 pixel column. The same happens to a word too wide to
    // split, such as "RSSI" at 40 in 30. With the width raised to 24, "a-" and "bc" at 20 each
    // fit, which they would not at 5.
    const std::vector<Case> cases = {
        {"fits: unchanged", QStringLiteral("Feuchte %"), 200, 3, QStringLiteral("Feuchte %")},
        {"empty", QStringLiteral("  \n "), 100, 3, QString()},
        {"line feeds and runs of blanks count as one blank", QStringLiteral("Abs.\nFeuchte   g/m³"), 300, 3,
            QStringLiteral("Abs. Feuchte g/m³")},
        {"remaining words go onto the last line", QStringLiteral("eins zwei drei vier fünf"), 40, 3,
            QStringLiteral("eins\nzwei\ndrei vier fünf")},
        {"words that fit alone after the last line stay on it", QStringLiteral("eins zwei drei vier fünf sechs"), 40, 3,
            QStringLiteral("eins\nzwei\ndrei vier fünf sechs")},
        {"one line at most", QStringLiteral("eins zwei"), 40, 1, QStringLiteral("eins zwei")},
        {"one line at most, also for many words", QStringLiteral("eins zwei drei vier"), 40, 1,
            QStringLiteral("eins zwei drei vier")},
        {"a split word's rest and every later word fill the last line", QStringLiteral("aa-bb-cc-dd ee ff gg"), 30, 2,
            QStringLiteral("aa-\nbb-cc-dd ee ff gg")},
        {"lines below 1 count as 1", QStringLiteral("eins zwei"), 40, 0, QStringLiteral("eins zwei")},
        {"width below 24 counts as 24", QStringLiteral("a-bc"), 5, 3, QStringLiteral("a-\nbc")},
        {"an unsplittable word stays whole", QStringLiteral("RSSI dBm"), 30, 3, QStringLiteral("RSSI\ndBm")},
        {"hyphen splits stop one line before the limit", QStringLiteral("aa-bb-cc-dd"), 30, 2,
            QStringLiteral("aa-\nbb-cc-dd")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wrap_german_heading(c.text, c.width, MEASURE, c.lines, nullptr), c.expected) << c.what;
    }
}

TEST(DictionarySplit, OwnHyphensFirstFromTheEnd)
{
    using Split = std::optional<std::pair<QString, QString>>;
    // "Längste-Differenz-in-s": the last hyphen whose left part fits.
    EXPECT_EQ(_dictionary_split(QStringLiteral("Längste-Differenz-s"), 180, MEASURE, nullptr),
        (Split {{QStringLiteral("Längste-Differenz-"), QStringLiteral("s")}}));
    // "Längste-Differenz-" is exactly 180 wide, so ten pixels less push the break back to the
    // previous hyphen.
    EXPECT_EQ(_dictionary_split(QStringLiteral("Längste-Differenz-s"), 170, MEASURE, nullptr),
        (Split {{QStringLiteral("Längste-"), QStringLiteral("Differenz-s")}}));
    // A hyphen at the end is no split, and nothing fits here.
    EXPECT_EQ(_dictionary_split(QStringLiteral("Wetterstation-"), 60, MEASURE, nullptr), std::nullopt);
    EXPECT_EQ(_dictionary_split(QStringLiteral("Wetterstation"), 60, MEASURE, nullptr), std::nullopt);
    // The program's own heading words break at the dictionary's points before it is loaded.
    EXPECT_EQ(_dictionary_split(QStringLiteral("Sichtungen"), 60, MEASURE, nullptr),
        (Split {{QStringLiteral("Sich-"), QStringLiteral("tungen")}}));
    EXPECT_EQ(_dictionary_split(QStringLiteral("RSSI"), 30, MEASURE, nullptr), std::nullopt);
}

TEST(HeadingWrapWidth, TheNarrowestWidthThatCutsNoWord)
{
    struct Case {
        const char* what;
        QString text;
        int lines;
        int expected;
    };
    // Five words of 40 on three lines need a line with two of them, "eins zwei" at 90; any
    // narrower and the last line would have to hold three. "Sichtungen" splits into "Sich-" at 50
    // and "tungen" at 60, and the wider part decides.
    const std::vector<Case> cases = {
        {"the longest word", QStringLiteral("Wetterstation Nord"), 3, 130},
        {"an acronym stays whole", QStringLiteral("RSSI dBm"), 3, 40},
        {"three lines must hold every word", QStringLiteral("eins zwei drei vier fünf"), 3, 90},
        {"one line: the whole heading", QStringLiteral("eins zwei"), 1, 90},
        {"never below 24", QStringLiteral("a b"), 3, 24},
        {"a known heading word breaks once: Sich- tungen", QStringLiteral("Sichtungen"), 3, 60},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(heading_wrap_width(c.text, MEASURE, c.lines, nullptr), c.expected) << c.what;
        // Feeding the width back into the wrap ties the two functions together: they must agree on
        // line limit and break points, or a line would come out wider than promised.
        const QStringList wrapped = wrap_german_heading(c.text, c.expected, MEASURE, c.lines, nullptr).split(u'\n');
        for (const QString& line : wrapped) {
            EXPECT_LE(MEASURE(line), c.expected) << c.what << ": " << line.toStdString();
        }
    }
}

TEST(DictionarySplit, GermanBreakPointsWithTheLongestFittingLeftPart)
{
    const HyphenationDictionary& german = german_hyphenation();
    if (!german.loaded()) {
        GTEST_SKIP() << "the de_DE hyphenation patterns (hyphen-de) are not installed";
    }
    using Split = std::optional<std::pair<QString, QString>>;
    // Emp-fangs-stär-ke: at 90 pixels "Empfangs-" (9 characters) is the longest left part.
    EXPECT_EQ(_dictionary_split(QStringLiteral("Empfangsstärke"), 90, MEASURE),
        (Split {{QStringLiteral("Empfangs-"), QStringLiteral("stärke")}}));
    // The added hyphen counts towards the width: "Emp-" takes all 40 pixels.
    EXPECT_EQ(_dictionary_split(QStringLiteral("Empfangsstärke"), 40, MEASURE),
        (Split {{QStringLiteral("Emp-"), QStringLiteral("fangsstärke")}}));
    // Never fewer than two letters on either side of a break.
    const auto points = german.break_points(QStringLiteral("Abs.-Feuchte"));
    // Without this the loop below would pass on an empty list without checking anything.
    ASSERT_FALSE(points.empty());
    // A point is the number of characters before the break. "Feuchte" starts at 5 in this 12
    // character text, so 7 leaves "Fe" before the break and 10 leaves "te" after it.
    for (const int point : points) {
        EXPECT_GE(point, 7);
        EXPECT_LE(point, 10);
    }
    EXPECT_EQ(wrap_german_heading(QStringLiteral("Wasserdampf-Partialdruck"), 120, MEASURE),
        QStringLiteral("Wasserdampf-\nPartialdruck"));
    // "Längste" at 70 is too wide and breaks after "Längs-" at 60. "te" then stands alone, and the
    // last line keeps "Differenz s" whole although it is 110 wide.
    EXPECT_EQ(wrap_german_heading(QStringLiteral("Längste Differenz s"), 60, MEASURE),
        QStringLiteral("Längs-\nte\nDifferenz s"));
}

TEST(HyphenationDictionary, MissingPatternsGiveNoBreakPoints)
{
    // A fresh temporary folder is empty, so the pattern file is certain to be absent even where
    // the system has its own copy installed.
    const QTemporaryDir folder;
    const HyphenationDictionary missing(folder.filePath(QStringLiteral("hyph_de_DE.dic")));
    EXPECT_FALSE(missing.loaded());
    EXPECT_TRUE(missing.break_points(QStringLiteral("Empfangsstärke")).empty());
    // The wrap still works: the word stays whole.
    EXPECT_EQ(wrap_german_heading(QStringLiteral("Empfangsstärke"), 60, MEASURE, 3, &missing),
        QStringLiteral("Empfangsstärke"));
}
