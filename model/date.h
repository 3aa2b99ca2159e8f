#pragma once

#include <chrono>
#include <string>

namespace recorder {

// A point in time with the fraction of a second kept, as the call files store it.
using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

// Stored dates count seconds from 2001-01-01 00:00:00 UTC.
double secondsSinceReference(Date date);
Date dateFromReferenceSeconds(double seconds);

Date currentDate();

// UTC, whole seconds, suffix Z: 2025-03-01T14:05:09Z.
std::string iso8601(Date date);

}  // namespace recorder
