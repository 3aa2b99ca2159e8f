/*
 * Paces the speech sent for captions and keeps each side's last lines. The caller sends what offer
 * returns, then reports the outcome through answered or failed, which return the next stretch to
 * send. Without that report the side stays busy and sends nothing more.
 */
#include "controller/live_captions.h"

#include "model/text.h"

namespace recorder {

std::optional<LiveCaptions::Stretch> LiveCaptions::offer(Side side, Stretch stretch) {
    auto& flow = flows_[side];
    if (!flow.inFlight) {
        flow.inFlight = true;
        return stretch;
    }
    // Offering A, B and C in a row sends A, drops B and leaves C waiting.
    if (flow.waiting) ++dropped_;
    flow.waiting = std::move(stretch);
    return std::nullopt;
}

std::optional<LiveCaptions::Stretch> LiveCaptions::answered(Side side, const std::vector<Transcript::Segment>& segments) {
    auto& flow = flows_[side];
    for (const auto& segment : segments) {
        const auto text = trimWhitespace(segment.text);
        if (text.empty()) continue;
        flow.lines.emplace_back(text);
        if (flow.lines.size() > linesKept) flow.lines.pop_front();
    }
    return next(flow);
}

std::optional<LiveCaptions::Stretch> LiveCaptions::failed(Side side) { return next(flows_[side]); }

std::optional<LiveCaptions::Stretch> LiveCaptions::next(Flow& flow) {
    flow.inFlight = flow.waiting.has_value();
    auto stretch = std::move(flow.waiting);
    // A moved-from optional still holds a value, so without the reset an emptied stretch would be
    // sent next.
    flow.waiting.reset();
    return stretch;
}

std::vector<std::string> LiveCaptions::lines(Side side) const {
    auto it = flows_.find(side);
    if (it == flows_.end()) return {};
    return {it->second.lines.begin(), it->second.lines.end()};
}

}  // namespace recorder
