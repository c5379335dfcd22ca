#pragma once

// What the comparison views read: the rows of each identity from a source they share, and the
// scan interval through an accessor so a view always sees the current value.

#include "analysis/sensor_comparison.h"

#include <functional>
#include <memory>

namespace hygrowart {

// Where the views read each identity's rows; it outlives every view that holds it.
using RowSource = std::shared_ptr<const IdentityRowSource>;
// The scan interval setting in seconds (default 60).
using ScanIntervalAccessor = std::function<int()>;

} // namespace hygrowart
