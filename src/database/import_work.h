#pragma once

// What the imports share about their course: how much of their work is done, and whether the
// worker they run on has been asked to stop. An import stops between its statements and batches,
// and a long statement is cut short; what it committed before stays, and a run it had not
// finished stays running, so the next import of the same file takes it up again.

#include "database/measurement_database.h"

namespace hygrowart {

// The stop of the worker the import runs on: OperationCancelled once it is asked for.
void stop_import_if_asked();

// A connection of an import, its own store's or one to a file from outside, gives up a wait or a
// running statement once the worker is asked to stop. For the store this is safe because nothing
// of an import is kept before its commit, and the next import redoes what was not committed.
void stop_import_statements(SqliteConnection& connection);

// Runs `import`; a store failure that came because the worker was asked to stop (a statement cut
// short, a wait given up) becomes OperationCancelled, so it is never taken for a bad file.
template <typename Import> auto stoppable_import(const Import& import)
{
    try {
        return import();
    } catch (const OperationCancelled&) {
        throw;
    } catch (const DatabaseError&) {
        stop_import_if_asked();
        throw;
    }
}

// The work of one import in units that cost about the same (a byte read and merged, a row): the
// units done against all the import knows it has ahead, reported as a share from 0 to 1.
class ImportWork {
public:
    explicit ImportWork(WorkShareCallback report) : _report(std::move(report)) { }

    // More work ahead.
    void expect(double units);
    // Work that turned out not to be needed (a file imported before): the share left shrinks.
    void forgo(double units);
    // Work estimated as `estimated` units that turned out to be `actual` units, in one step.
    void correct(double estimated, double actual);
    void did(double units);
    // Brings a part of the work that began when `done()` was `done_before` and weighs `units` to
    // its end, however much of it was counted (a backup that failed midway counts as gone through).
    void end_part(double done_before, double units);
    double done() const { return _done; }
    // Reports the share now, also when nothing changed (the import's start).
    void report() const;

private:
    WorkShareCallback _report;
    double _done = 0.0;
    double _total = 0.0;
    bool _expected = false; // once work was expected, none left means all is done
};

} // namespace hygrowart
