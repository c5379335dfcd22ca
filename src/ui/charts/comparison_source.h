#pragma once

// What the comparison views read: the rows in memory and the scan interval, each through an
// accessor so a view always sees the current values.

#include "identities/journal_row.h"

#include <functional>
#include <span>

namespace hygrowart {

// The program's rows in memory. Between two rebuilds of a view the list may only grow at its end
// (the journal followed by the readings accepted since start), so row indices stay valid.
using RowsAccessor = std::function<std::span<const JournalRow>()>;
// The scan interval setting in seconds (default 60).
using ScanIntervalAccessor = std::function<int()>;

} // namespace hygrowart
