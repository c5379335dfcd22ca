/*
 * Names the zone of displayed times, counts live sightings with the gaps between them, and builds
 * chart lines that break at pauses. A zone is named from the system's own name first and from its
 * offset only when the name gives nothing short. Sightings are counted by an accumulator fed in
 * time order, by day summaries that join, and by a timeline that also takes late rows; in each of
 * them a gap needs two neighbouring sightings of the same non-empty run. The batch functions sort
 * first and then feed the accumulator, and the chart lines sort before they look for breaks.
 */
#include "analysis/measurement_series.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

namespace hygrowart {

namespace {

// Rounds down, so half a second before 1970 gives -1; a plain cast would round towards zero and
// give 0.
std::int64_t epoch_seconds(Timestamp moment)
{
    return std::chrono::floor<std::chrono::seconds>(moment).time_since_epoch().count();
}

// The abbreviation a reported zone name gives by itself, or nothing when only the offset can
// name the zone.
std::optional<std::string> abbreviation_of_name(std::string_view reported)
{
    const QString name = QString::fromUtf8(reported.data(), static_cast<qsizetype>(reported.size()));
    // Case folding lets one spelling per name suffice below. The long names are searched for
    // within the text, but the short codes must match whole, since three letters could turn up
    // inside another zone's name.
    const QString folded = name.toCaseFolded();
    if (folded.contains(QStringLiteral("mitteleuropäische sommerzeit"))
        || folded.contains(QStringLiteral("central european summer")) || folded == QStringLiteral("cest")) {
        return "MESZ";
    }
    if (folded.contains(QStringLiteral("mitteleuropäische zeit"))
        || folded.contains(QStringLiteral("central european standard")) || folded == QStringLiteral("cet")) {
        return "MEZ";
    }
    if (folded == QStringLiteral("coordinated universal time") || folded == QStringLiteral("gmt")
        || folded == QStringLiteral("utc")) {
        return "UTC";
    }
    // A short name without spaces is passed on in its own spelling. "W. Europe Standard Time"
    // contains spaces and falls through to the offset, as does an empty name.
    if (!reported.empty() && !folded.contains(u' ') && name.size() <= 8) {
        return std::string(reported);
    }
    return std::nullopt;
}

std::string abbreviation_of_offset(int offset_seconds)
{
    if (offset_seconds == 0) {
        return "UTC";
    }
    // The sign is printed separately, so the division works on the absolute value: -12600 s gives
    // 210 minutes and "UTC-03:30". Seconds beyond the whole minute are dropped.
    const int minutes = std::abs(offset_seconds) / 60;
    char text[16];
    std::snprintf(text, sizeof text, "UTC%c%02d:%02d", offset_seconds >= 0 ? '+' : '-', minutes / 60, minutes % 60);
    return text;
}

// Other zones share rank 9, which leaves their order to the text comparison in timezone_label.
int label_rank(const std::string& abbreviation)
{
    if (abbreviation == "MEZ") {
        return 0;
    }
    if (abbreviation == "MESZ") {
        return 1;
    }
    return abbreviation == "UTC" ? 2 : 9;
}

// Negative when the second moment is the earlier one; the gap statistics clamp that to 0.
double seconds_between(Timestamp earlier, Timestamp later)
{
    return std::chrono::duration<double>(later - earlier).count();
}

// A live sighting as the statistics need it: its moment and its run.
struct Sighting {
    Timestamp moment;
    // Points into the row, so the rows must outlive the list of sightings.
    const std::string* session_id;
};

SightingStatistics statistics_of(std::vector<Sighting>& sightings)
{
    const auto earlier = [](const Sighting& a, const Sighting& b) { return a.moment < b.moment; };
    // The journal is nearly always in order already; skip the sort then.
    if (!std::is_sorted(sightings.begin(), sightings.end(), earlier)) {
        // Stable, because the order of equal timestamps decides which runs are neighbours and so
        // which gaps count.
        std::stable_sort(sightings.begin(), sightings.end(), earlier);
    }
    SightingAccumulator accumulator;
    for (const Sighting& sighting : sightings) {
        accumulator.add_sighting(sighting.moment, *sighting.session_id);
    }
    return accumulator.statistics();
}

} // namespace

LocalTime localize(Timestamp moment)
{
    // The fields come from the whole second, while the stored moment keeps its fraction.
    return {moment, local_time_fields(epoch_seconds(moment))};
}

LocalTime localize(const ParsedTimestamp& stamp)
{
    return localize(stamp.instant);
}

std::string timezone_abbreviation(Timestamp moment)
{
    const std::int64_t seconds = epoch_seconds(moment);
    if (auto named = abbreviation_of_name(local_zone_name(seconds))) {
        return std::move(*named);
    }
    return abbreviation_of_offset(local_time_fields(seconds).utc_offset_seconds);
}

std::string zone_abbreviation(std::string_view reported_name, int utc_offset_seconds)
{
    if (auto named = abbreviation_of_name(reported_name)) {
        return std::move(*named);
    }
    return abbreviation_of_offset(utc_offset_seconds);
}

// Looks up one stamp per run of neighbours in the same quarter hour, shortens each new name once,
// then sorts and joins the distinct results. Unsorted stamps give the same label, only with more
// lookups.
std::string timezone_label(std::span<const Timestamp> stamps, Timestamp now)
{
    if (stamps.empty()) {
        return timezone_abbreviation(now);
    }
    // A series has millions of stamps but only a handful of zone names: fold each name once.
    std::vector<std::pair<std::string, std::optional<std::string>>> names;
    std::vector<std::string> abbreviations;
    // Different reported names can shorten to the same abbreviation, so duplicates are dropped
    // here and not by name.
    const auto add = [&abbreviations](std::string abbreviation) {
        if (std::find(abbreviations.begin(), abbreviations.end(), abbreviation) == abbreviations.end()) {
            abbreviations.push_back(std::move(abbreviation));
        }
    };
    // Zones in use today change their name or offset only at whole quarter hours, so one stamp
    // per quarter hour speaks for its neighbours; asking the system for the zone of each of half
    // a million stamps cost more than the rest of a chart's data.
    using QuarterHours = std::chrono::duration<std::int64_t, std::ratio<900>>;
    std::optional<std::int64_t> last_quarter;
    for (const Timestamp stamp : stamps) {
        const std::int64_t seconds = epoch_seconds(stamp);
        // Rounding down keeps the quarters equally long on both sides of 1970: 899 s is quarter 0,
        // 900 s is quarter 1 and -1 s is quarter -1.
        const std::int64_t quarter = std::chrono::floor<QuarterHours>(stamp).time_since_epoch().count();
        if (quarter == last_quarter) {
            continue;
        }
        last_quarter = quarter;
        std::string reported = local_zone_name(seconds);
        auto known
            = std::find_if(names.begin(), names.end(), [&](const auto& entry) { return entry.first == reported; });
        if (known == names.end()) {
            auto abbreviation = abbreviation_of_name(reported);
            names.emplace_back(std::move(reported), std::move(abbreviation));
            // Appending may move the vector's storage, so the iterator is taken afresh.
            known = std::prev(names.end());
        }
        // For a name without an abbreviation only that fact is remembered; the offset is asked for
        // at this stamp, since one name may go with several offsets.
        add(known->second ? *known->second : abbreviation_of_offset(local_time_fields(seconds).utc_offset_seconds));
    }
    // Rank decides first, text second: UTC, MESZ and MEZ become "MEZ/MESZ/UTC".
    std::sort(abbreviations.begin(), abbreviations.end(), [](const std::string& a, const std::string& b) {
        return std::pair(label_rank(a), std::string_view(a)) < std::pair(label_rank(b), std::string_view(b));
    });
    std::string label;
    for (const std::string& abbreviation : abbreviations) {
        if (!label.empty()) {
            label += '/';
        }
        label += abbreviation;
    }
    return label;
}

bool is_live_sighting(const JournalRow& row)
{
    const std::string_view source = row.effective_source();
    // A list of accepted sources: a new kind of source does not count as live until it is added
    // here.
    return source == SOURCE_ADVERTISEMENT || source == SOURCE_ESPHOME_PROXY || source == SOURCE_PEER_PC;
}

void SightingAccumulator::add(const JournalRow& row)
{
    if (!is_live_sighting(row)) {
        return;
    }
    if (const auto moment = row.instant()) {
        add_sighting(*moment, row.session_id());
    }
}

void SightingAccumulator::add_sighting(Timestamp moment, const std::string& session_id)
{
    if (_statistics.count == 0) {
        _statistics.first_seen = moment;
    } else {
        if (moment < _last_moment) {
            _out_of_order = true;
        }
        if (moment < *_statistics.first_seen) {
            _statistics.first_seen = moment;
        }
        // A pause while the program was stopped is no gap, and a new run clears the last one.
        if (!_last_session_id.empty() && _last_session_id == session_id) {
            const double gap = std::max(0.0, seconds_between(_last_moment, moment));
            _statistics.last_gap_seconds = gap;
            // The first gap serves as its own comparison value, so it becomes the maximum.
            _statistics.max_gap_seconds = std::max(gap, _statistics.max_gap_seconds.value_or(gap));
        } else {
            // Only the last gap is cleared; the largest one from earlier runs stays.
            _statistics.last_gap_seconds.reset();
        }
    }
    ++_statistics.count;
    // A late moment also becomes the last one. Sightings of one run at 0, 100, 60 and 200 s give
    // gaps of 100, 0 and 140, where the sorted order has at most 100; hence the out-of-order flag.
    _last_moment = moment;
    _last_session_id = session_id;
}

// Comparing runs by pointer works only while equal texts share one interned string; a copy of the
// text would look like a new run.
void SightingTimeline::Counter::add(const Recent& sighting)
{
    if (statistics.count == 0) {
        statistics.first_seen = sighting.moment;
    } else {
        statistics.first_seen = std::min(*statistics.first_seen, sighting.moment);
        if (last_session_id != nullptr && !last_session_id->empty() && last_session_id == sighting.session_id) {
            const double gap = std::max(0.0, seconds_between(last_moment, sighting.moment));
            statistics.last_gap_seconds = gap;
            statistics.max_gap_seconds = std::max(gap, statistics.max_gap_seconds.value_or(gap));
        } else {
            statistics.last_gap_seconds.reset();
        }
    }
    ++statistics.count;
    last_moment = sighting.moment;
    last_session_id = sighting.session_id;
}

void SightingTimeline::Counter::add_unplaced(Timestamp moment)
{
    if (statistics.count == 0) {
        // Static because the counter keeps the pointer after the call. Its empty text prevents a
        // gap to the next sighting.
        static const std::string no_run;
        add({moment, &no_run});
        return;
    }
    statistics.first_seen = std::min(*statistics.first_seen, moment);
    ++statistics.count;
}

void SightingSpan::add(Timestamp moment, std::string_view session_id)
{
    // A single sighting is treated as a span of one, so the rules for gaps between spans stand
    // only in append().
    SightingSpan single;
    single.statistics.first_seen = moment;
    single.statistics.count = 1;
    single.first_session_id = session_id;
    single.last_moment = moment;
    single.last_session_id = session_id;
    append(single);
}

void SightingSpan::append(const SightingSpan& later)
{
    // An empty span has no first moment, so it must not reach the code below that reads it.
    if (later.statistics.count == 0) {
        return;
    }
    if (statistics.count == 0) {
        *this = later;
        return;
    }
    // The gap across the seam, which neither span knows by itself. With 0 and 60 s in one span and
    // 200 s of the same run in the next, it is 140 s and becomes both the last and the largest
    // gap.
    std::optional<double> junction;
    if (!last_session_id.empty() && last_session_id == later.first_session_id) {
        junction = std::max(0.0, seconds_between(last_moment, *later.statistics.first_seen));
    }
    std::optional<double> max_gap = statistics.max_gap_seconds;
    for (const std::optional<double>& gap : {junction, later.statistics.max_gap_seconds}) {
        if (gap) {
            max_gap = std::max(*gap, max_gap.value_or(*gap));
        }
    }
    statistics.max_gap_seconds = max_gap;
    // A later span of two or more sightings knows its own last gap, even if that is absent because
    // the run changed; with a single sighting the seam is the last gap.
    statistics.last_gap_seconds = later.statistics.count >= 2 ? later.statistics.last_gap_seconds : junction;
    statistics.count += later.statistics.count;
    statistics.first_seen = std::min(*statistics.first_seen, *later.statistics.first_seen);
    last_moment = later.last_moment;
    last_session_id = later.last_session_id;
}

void SightingTimeline::set_earlier(const SightingSpan& earlier)
{
    if (earlier.statistics.count == 0) {
        return;
    }
    // What was counted in time order before goes after the earlier span; only its statistics are
    // known, so its first run counts as a new one.
    SightingSpan settled = earlier;
    if (_settled.statistics.count > 0) {
        // The first run stays empty here, so append() counts no gap across this seam.
        SightingSpan later;
        later.statistics = _settled.statistics;
        later.last_moment = _settled.last_moment;
        later.last_session_id = _settled.last_session_id != nullptr ? *_settled.last_session_id : std::string();
        settled.append(later);
    }
    _settled.statistics = settled.statistics;
    _settled.last_moment = settled.last_moment;
    // Interned again so that the pointer matches that of the rows; otherwise a run continuing into
    // the recent sightings would lose its gap.
    _settled.last_session_id = &intern_text(settled.last_session_id);
    // The checkpoint is made again by the recount once there are enough recent sightings.
    _checkpoint = {};
    recount_recent();
}

// With a capacity of 0 the recent sightings would never reach the size at which the checkpoint is
// taken.
SightingTimeline::SightingTimeline(std::size_t recent_sightings) : _capacity(std::max<std::size_t>(recent_sightings, 2))
{
}

void SightingTimeline::add(const JournalRow& row)
{
    if (!is_live_sighting(row)) {
        return;
    }
    const std::optional<Timestamp> moment = row.instant();
    if (!moment) {
        return;
    }
    const Recent sighting {*moment, &row.session_id()};
    if (_recent.empty() || !(sighting.moment < _recent.back().moment)) {
        // In time order: the usual case, one step.
        _recent.push_back(sighting);
        _current.add(sighting);
        if (_recent.size() == _capacity) {
            _checkpoint = _current;
        }
    } else if (!(sighting.moment < _recent.front().moment) || _settled.statistics.count == 0) {
        // Late, but among the recent sightings: placed after those of the same moment.
        const auto position = std::upper_bound(_recent.begin(), _recent.end(), sighting.moment,
            [](Timestamp value, const Recent& recent) { return value < recent.moment; });
        _recent.insert(position, sighting);
        // One late row can shrink a gap, which a running maximum cannot undo: 60 s placed between
        // 0 and 100 s of one run lowers the maximum from 100 to 60. The replay also renews the
        // checkpoint, whose sightings may have shifted.
        recount_recent();
    } else {
        // Older than everything kept in order: it counts, the gaps of long ago stay.
        _settled.add_unplaced(sighting.moment);
        // Carries the extra count into the checkpoint too, which would otherwise drop it when it
        // replaces the settled statistics.
        recount_recent();
    }
    if (_recent.size() >= 2 * _capacity) {
        // The older half leaves in one go; what they counted is the checkpoint.
        _recent.erase(_recent.begin(), _recent.begin() + static_cast<std::ptrdiff_t>(_capacity));
        // Must come before the checkpoint is overwritten. With a capacity of 4096, the 8192nd
        // recent sighting moves the oldest 4096 into the settled part.
        _settled = _checkpoint;
        _checkpoint = _current; // exactly _capacity recent ones are left
    }
}

// Replays the recent sightings, fewer than twice the capacity plus one, on top of the settled
// statistics. With fewer than the capacity the checkpoint is left as it is.
void SightingTimeline::recount_recent()
{
    _current = _settled;
    for (std::size_t index = 0; index < _recent.size(); ++index) {
        _current.add(_recent[index]);
        if (index + 1 == _capacity) {
            _checkpoint = _current;
        }
    }
}

SightingStatistics sighting_statistics(std::span<const JournalRow> rows)
{
    std::vector<Sighting> sightings;
    sightings.reserve(rows.size());
    for (const JournalRow& row : rows) {
        if (!is_live_sighting(row)) {
            continue;
        }
        if (const auto moment = row.instant()) {
            sightings.push_back({*moment, &row.session_id()});
        }
    }
    return statistics_of(sightings);
}

SightingStatistics sighting_statistics(std::span<const JournalRow> rows, const TimestampParser& parse)
{
    std::vector<Sighting> sightings;
    sightings.reserve(rows.size());
    for (const JournalRow& row : rows) {
        if (!is_live_sighting(row)) {
            continue;
        }
        // The parser must hold a function, since calling an empty one throws. Rows it cannot read
        // are left out of the count.
        if (const auto parsed = parse(row.timestamp_text())) {
            sightings.push_back({parsed->instant, &row.session_id()});
        }
    }
    return statistics_of(sightings);
}

void GapLineBuilder::add(Timestamp timestamp, double value, std::string_view run_id)
{
    if (_has_previous) {
        // Two points without a run belong together, but one with a run beside one without breaks
        // the line, unlike in the sighting statistics, where such a pair merely gives no gap.
        const bool run_changed = (!_previous_run_id.empty() || !run_id.empty()) && _previous_run_id != run_id;
        // With a maximum of 180 s, points exactly 180 s apart stay joined.
        const bool long_gap = seconds_between(_previous_timestamp, timestamp) > _maximum_gap_seconds;
        if (run_changed || long_gap) {
            // The separator takes the new point's time, so x stays in ascending order and as long
            // as y.
            _line.x.push_back(timestamp);
            _line.y.push_back(std::numeric_limits<double>::quiet_NaN());
        }
    }
    _line.x.push_back(timestamp);
    _line.y.push_back(value);
    _has_previous = true;
    _previous_timestamp = timestamp;
    // Only a view is kept, so the run's text must stay alive until the next call.
    _previous_run_id = run_id;
}

ChartLine line_points_with_gaps(std::span<const ChartPoint> points, double maximum_gap_seconds)
{
    // Sorting pointers leaves the caller's points untouched and avoids moving whole points.
    std::vector<const ChartPoint*> ordered;
    ordered.reserve(points.size());
    for (const ChartPoint& point : points) {
        ordered.push_back(&point);
    }
    const auto earlier = [](const ChartPoint* a, const ChartPoint* b) { return a->timestamp < b->timestamp; };
    if (!std::is_sorted(ordered.begin(), ordered.end(), earlier)) {
        std::stable_sort(ordered.begin(), ordered.end(), earlier);
    }
    ChartLine line;
    // Room for the points alone; separators may make the vectors grow.
    line.x.reserve(points.size());
    line.y.reserve(points.size());
    GapLineBuilder builder(line, maximum_gap_seconds);
    for (const ChartPoint* point : ordered) {
        builder.add(point->timestamp, point->value, point->run_id);
    }
    return line;
}

} // namespace hygrowart
