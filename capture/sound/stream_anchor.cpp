/*
 * Keeps the reports of a sliding window and returns the smallest stream start among them.
 */
#include "capture/sound/stream_anchor.h"

#include <algorithm>

namespace recorder {

std::int64_t StreamAnchor::add(std::int64_t reportedNs, std::int64_t startNs) {
    if (!reports_.empty() && reports_.back().reportedNs == reportedNs && reports_.back().startNs == startNs)
        return *earliest_;
    // A start 250 ms after the earliest exceeds pauseNs, so the older reports go first and cannot
    // win the minimum below.
    if (earliest_ && startNs - *earliest_ > pauseNs) reports_.clear();
    reports_.push_back({reportedNs, startNs});
    while (reports_.front().reportedNs < reportedNs - windowNs) reports_.pop_front();
    earliest_ = std::min_element(reports_.begin(), reports_.end(), [](const Report& a, const Report& b) {
                    return a.startNs < b.startNs;
                })->startNs;
    return *earliest_;
}

}  // namespace recorder
