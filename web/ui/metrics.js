import { text } from './format.js';

// Pure figures from a transcript's segments, in milliseconds of the call. Segments may come
// unordered, overlapping, of zero length or ending before they start (such an end counts as the
// start: no speech); a side's overlapping segments count their time once.

const monologueGap = 1500;

// The segments as { id, side, start, end, text }, by start then end; unreadable times are left out.
export function timedSegments(transcript) {
    const list = transcript && Array.isArray(transcript.segments) ? transcript.segments : [];
    const timed = [];
    for (const segment of list) {
        if (!segment || typeof segment !== 'object') continue;
        const start = Number(segment.startMs);
        const end = Number(segment.endMs);
        if (!Number.isFinite(start)) continue;
        timed.push({
            id: String(segment.id),
            side: segment.side === 'closer' ? 'closer' : 'client',
            start,
            end: Number.isFinite(end) && end > start ? end : start,
            text: text(segment.text),
        });
    }
    return timed.sort((a, b) => a.start - b.start || a.end - b.end);
}

// One side's speech as disjoint [start, end] spans, in order.
function speechSpans(timed, side) {
    const spans = [];
    for (const segment of timed) {
        if (segment.side !== side) continue;
        const last = spans[spans.length - 1];
        if (last && segment.start <= last[1]) last[1] = Math.max(last[1], segment.end);
        else spans.push([segment.start, segment.end]);
    }
    return spans;
}

// Index of the first span starting at or after time (spans.length when none).
function firstStartingFrom(spans, time) {
    let low = 0;
    let high = spans.length;
    while (low < high) {
        const middle = (low + high) >> 1;
        if (spans[middle][0] < time) low = middle + 1;
        else high = middle;
    }
    return low;
}

function median(values) {
    if (!values.length) return null;
    const sorted = [...values].sort((a, b) => a - b);
    const middle = sorted.length >> 1;
    return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

function longestMonologue(timed) {
    let run = null;
    let best = { ms: 0, startMs: null, endMs: null, segment: null };
    for (const segment of timed) {
        if (segment.side === 'client') {
            // The client taking the floor in a pause ends the run; talking over it does not.
            if (run && segment.start >= run.end) run = null;
            continue;
        }
        if (run && segment.start - run.end < monologueGap) run.end = Math.max(run.end, segment.end);
        else run = { start: segment.start, end: segment.end, segment: segment.id };
        if (best.startMs === null || run.end - run.start > best.ms)
            best = { ms: run.end - run.start, startMs: run.start, endMs: run.end, segment: run.segment };
    }
    return best;
}

function interruptions(timed, spans) {
    const counts = { total: 0, byCloser: 0, byClient: 0 };
    for (const segment of timed) {
        const other = spans[segment.side === 'closer' ? 'client' : 'closer'];
        const before = firstStartingFrom(other, segment.start) - 1;
        if (before >= 0 && other[before][1] > segment.start) {
            counts.total += 1;
            counts[segment.side === 'closer' ? 'byCloser' : 'byClient'] += 1;
        }
    }
    return counts;
}

// Pauses from the client falling silent to the seller's next words, when the seller was not
// already talking and the client did not speak again first.
function responsePauses(spans) {
    const pauses = [];
    spans.client.forEach(([, end], index) => {
        const next = firstStartingFrom(spans.closer, end);
        if (next === spans.closer.length) return;
        if (next > 0 && spans.closer[next - 1][1] > end) return;
        const resumed = spans.client[index + 1];
        if (resumed && resumed[0] < spans.closer[next][0]) return;
        pauses.push(spans.closer[next][0] - end);
    });
    return pauses;
}

// Figures that need a side whose track is missing or failed are null.
export function conversationMetrics(transcript) {
    const absent = new Set();
    for (const key of ['missing', 'failed'])
        for (const side of transcript && Array.isArray(transcript[key]) ? transcript[key] : [])
            if (side === 'closer' || side === 'client') absent.add(side);
    const timed = timedSegments(transcript);
    const spans = { closer: speechSpans(timed, 'closer'), client: speechSpans(timed, 'client') };
    const talk = (side) => spans[side].reduce((sum, [start, end]) => sum + end - start, 0);
    const closerMs = talk('closer');
    const clientMs = talk('client');
    const closerSegments = timed.filter((segment) => segment.side === 'closer');
    const both = !absent.has('closer') && !absent.has('client');
    const pauses = both ? responsePauses(spans) : [];
    return {
        segments: timed.length,
        absent: ['closer', 'client'].filter((side) => absent.has(side)),
        share: both
            ? { closerMs, clientMs, closer: closerMs + clientMs > 0 ? closerMs / (closerMs + clientMs) : null }
            : null,
        monologue: absent.has('closer') ? null : longestMonologue(timed),
        questions: absent.has('closer') ? null : {
            count: closerSegments.filter((segment) => /[?？][\s»"”’')\]]*$/u.test(segment.text)).length,
            of: closerSegments.length,
        },
        interruptions: both ? interruptions(timed, spans) : null,
        response: both ? { medianMs: median(pauses), count: pauses.length } : null,
    };
}
