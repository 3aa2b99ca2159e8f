import { currentCalls } from './calls.js';
import { highlight, shownId } from './details.js';
import { $, element, setText, show } from './dom.js';
import { clock, duration, formatDate, noteSections, phaseLabels, sideLabels, text } from './format.js';
import { post } from './wire.js';

// A year of calls makes a thousand rows: only the rows in sight and a few around them are in the
// list, two empty blocks above and below standing for the others so that the scroll bar stays true.
// A row's height is the one measured for it, or for a row of its kind, until it is drawn and measured.

const history = $('history');
const historyEmpty = $('history-empty');
const historyCount = $('history-count');
const rows = new Map();  // call id → { node, drawn: the call as last drawn, match } of the rows in the list
const listing = {
    calls: [],            // every call, in the state's order
    shown: [],            // the calls listed: all, or those matching the search
    selected: '',
    tops: [0],            // where each listed call's row starts; the full height last
    measured: new Map(),  // call id → { kind, height } of its drawn row
    kinds: new Map(),     // row kind → the height of the first such row measured
    first: 0,             // the listed calls drawn: [first, last)
    last: 0,
    remeasure: true,      // the list's width changed: every drawn row is measured again
};
const rowsAround = 6;  // drawn beyond each edge of the view, so that Tab finds the next row
const rowFields = ['contact', 'platform', 'startedAt', 'durationMs', 'phase', 'warning', 'error',
    'runningAnalysis', 'active'];

function rowChanged(previous, call) {
    return !previous || rowFields.some((field) => previous[field] !== call[field]);
}

function flagsOf(call) {
    return (call.active ? 1 : 0) + (call.runningAnalysis ? 1 : 0) + (text(call.warning) ? 1 : 0)
        + (text(call.error) ? 1 : 0);
}

// Rows of one kind have one height: a line of flags and a line of passage add to it.
function rowKind(call) {
    return `${flagsOf(call)}${search.query ? 'p' : ''}`;
}

function rowHeight(call) {
    const kind = rowKind(call);
    const own = listing.measured.get(call.id);
    if (own && own.kind === kind) return own.height;
    const known = listing.kinds.get(kind);
    if (known) return known;
    // A guess, corrected once such a row is drawn.
    return 68 + (flagsOf(call) ? 22 : 0) + (search.query ? 18 : 0);
}

function fillRow(node, call) {
    const contact = text(call.contact);
    const title = element('span', contact ? 'row-title' : 'row-title unnamed', contact || 'Sans nom');
    const phase = text(call.phase);
    const badge = element('span', `badge phase-${phase}`, phaseLabels[phase] || phase);
    const top = element('span', 'row-top');
    top.append(title, badge);

    const details = [text(call.platform), formatDate(call.startedAt)];
    if (phase !== 'recording') details.push(duration(call.durationMs));
    const sub = element('span', 'row-sub', details.filter(Boolean).join(' · '));

    const flags = element('span', 'row-flags');
    if (call.active) flags.append(element('span', 'flag live', 'En cours'));
    if (call.runningAnalysis) {
        const running = element('span', 'flag running', 'Analyse en cours');
        running.prepend(element('span', 'spinner'));
        flags.append(running);
    }
    if (text(call.warning)) {
        const warning = element('span', 'flag warn', 'Avertissement');
        warning.title = call.warning;
        flags.append(warning);
    }
    if (text(call.error)) {
        const error = element('span', 'flag err', 'Erreur');
        error.title = call.error;
        flags.append(error);
    }
    const parts = [top, sub];
    if (flags.childElementCount) parts.push(flags);
    node.replaceChildren(...parts);
}

// The index of the first top past y.
function rowAfter(tops, y) {
    let low = 0;
    let high = tops.length;
    while (low < high) {
        const middle = (low + high) >> 1;
        if (tops[middle] <= y) low = middle + 1;
        else high = middle;
    }
    return low;
}

function layOutList() {
    const { shown } = listing;
    const tops = new Array(shown.length + 1);
    tops[0] = 0;
    for (let i = 0; i < shown.length; ++i) tops[i + 1] = tops[i] + rowHeight(shown[i]);
    listing.tops = tops;
}

// The listed calls whose rows are in sight or near: [first, last).
function windowRange() {
    const { shown, tops } = listing;
    const view = history.scrollTop;
    return [Math.max(0, rowAfter(tops, view) - 1 - rowsAround),
        Math.min(shown.length, rowAfter(tops, view + history.clientHeight) + rowsAround)];
}

// Draws the rows in sight; rows drawn or filled anew are measured, and the list laid out again
// once when one of them is not as tall as thought.
function drawWindow(again = false) {
    const { shown, tops } = listing;
    const [first, last] = windowRange();
    const inWindow = new Set();
    for (let i = first; i < last; ++i) inWindow.add(shown[i].id);
    for (const [id, row] of rows) {
        if (inWindow.has(id)) continue;
        row.node.remove();
        rows.delete(id);
    }
    const fresh = [];
    let next = history.firstElementChild;
    for (let i = first; i < last; ++i) {
        const call = shown[i];
        let row = rows.get(call.id);
        if (!row) {
            const node = element('li', 'row');
            node.dataset.id = call.id;
            node.tabIndex = 0;
            node.setAttribute('role', 'option');
            row = { node, drawn: null, match: null };
            rows.set(call.id, row);
        }
        if (rowChanged(row.drawn, call)) {
            row.drawn = call;
            fillRow(row.node, call);
            fresh.push([row, call]);
        }
        const isSelected = call.id === listing.selected;
        if (row.node.classList.contains('selected') !== isSelected) {
            row.node.classList.toggle('selected', isSelected);
            row.node.setAttribute('aria-selected', String(isSelected));
        }
        const position = String(i + 1);
        if (row.node.getAttribute('aria-posinset') !== position) row.node.setAttribute('aria-posinset', position);
        const match = search.query ? search.matches.get(call.id) : null;
        if (match) {
            if (!row.match || row.match.drawn !== match || row.match.node.parentNode !== row.node) {
                drawMatch(row, call, match);
                fresh.push([row, call]);
            }
        } else if (row.match && row.match.node.parentNode) {
            row.match.node.remove();
            fresh.push([row, call]);
        }
        if (row.node === next) next = next.nextElementSibling;
        else history.insertBefore(row.node, next);
    }
    const size = String(shown.length);
    if (history.dataset.size !== size) {
        history.dataset.size = size;
        for (const row of rows.values()) row.node.setAttribute('aria-setsize', size);
    }
    for (const [row] of fresh) row.node.setAttribute('aria-setsize', size);
    const above = `${tops[first]}px`;
    const below = `${tops[shown.length] - tops[last]}px`;
    if (history.style.getPropertyValue('--above') !== above) history.style.setProperty('--above', above);
    if (history.style.getPropertyValue('--below') !== below) history.style.setProperty('--below', below);
    listing.first = first;
    listing.last = last;

    const measuring = listing.remeasure ? shown.slice(first, last).map((call) => [rows.get(call.id), call]) : fresh;
    listing.remeasure = false;
    let changed = false;
    for (const [row, call] of measuring) {
        if (!row.node.isConnected) continue;
        const height = row.node.offsetHeight + rowGap(row.node);
        if (!height) continue;
        const kind = rowKind(call);
        if (rowHeight(call) !== height) changed = true;
        if (!listing.kinds.has(kind)) listing.kinds.set(kind, height);
        listing.measured.set(call.id, { kind, height });
    }
    if (changed && !again) {
        layOutList();
        drawWindow(true);
    }
}

let rowGapPx = null;
function rowGap(node) {
    if (rowGapPx === null) rowGapPx = parseFloat(getComputedStyle(node).marginBottom) || 0;
    return rowGapPx;
}

// The calls listed, filtered, laid out and drawn in sight.
function drawList() {
    listing.shown = filterCalls(listing.calls);
    layOutList();
    drawWindow();
}

export function drawHistory(calls, selected) {
    listing.calls = calls;
    listing.selected = selected;
    if (listing.measured.size > calls.length + 200) {
        for (const id of listing.measured.keys()) if (!currentCalls.has(id)) listing.measured.delete(id);
    }
    drawList();
    show(historyEmpty, calls.length === 0);
    indexAtIdle();
}

history.addEventListener('scroll', () => {
    const [first, last] = windowRange();
    if (first !== listing.first || last !== listing.last) drawWindow();
}, { passive: true });

// Another width may wrap a row's flags: every row is measured again.
let listWidth = 0;
new ResizeObserver(() => {
    const width = history.clientWidth;
    const widthChanged = width !== listWidth;
    listWidth = width;
    if (widthChanged) {
        listing.measured.clear();
        listing.kinds.clear();
        listing.remeasure = true;
        layOutList();
    }
    drawWindow();
}).observe(history);

function selectRow(event) {
    const row = event.target.closest('li.row');
    if (row) post({ action: 'select', id: row.dataset.id });
}
history.addEventListener('click', selectRow);
history.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        selectRow(event);
    }
});

// ---- Search across the history ---------------------------------------------------------------
// Case and accents are folded away on both sides; the text typed is matched literally. Each call's
// searchable text is folded once and kept until the call changes: at idle times from the moment the
// pointer or the focus comes to the field (a page never searched keeps no folded copy), and at once
// for what is left when a query comes first.

const search = {
    input: $('search'),
    empty: $('search-empty'),
    query: '',
    indexes: new Map(),  // call id → its folded text
    found: new Map(),    // call id → { index, query, match } of the last look
    matches: new Map(),  // call id → its match, for the calls listed by the current query
    pending: null,       // { id, segment }: the match to show once the call is drawn
    wanted: false,       // the field was pointed at or entered: calls are folded at idle times
    idle: 0,             // the next idle folding is planned
};
const combiningMarks = /[\u0300-\u036f]/g;
// Texts made of these characters fold one character to one: positions need no table.
const foldsInPlace = /^[\u0000-\u024f\u2000-\u206f]*$/;

function foldText(value) {
    return value.normalize('NFD').replace(combiningMarks, '').toLowerCase()
        .replace(/[\u2018\u2019\u02bc]/g, '\'').replace(/[\u00a0\u202f]/g, ' ');
}

// The folded text and, when lengths differ, the original position of each folded character.
function foldWithPositions(value) {
    if (foldsInPlace.test(value)) return { folded: foldText(value), positions: null };
    let folded = '';
    const positions = [];
    let at = 0;
    for (const character of value) {
        const piece = foldText(character);
        for (let i = 0; i < piece.length; ++i) positions.push(at);
        folded += piece;
        at += character.length;
    }
    positions.push(value.length);
    return { folded, positions };
}

// A cheap fingerprint of what the search reads in a call: renames, new analyses and phases change it.
function searchSignature(call) {
    let signature = `${text(call.contact)}\u0000${text(call.platform)}\u0000${text(call.phase)}`;
    const list = call.transcript && Array.isArray(call.transcript.segments) ? call.transcript.segments : [];
    let letters = 0;
    for (const segment of list) letters += segment && typeof segment.text === 'string' ? segment.text.length : 0;
    signature += `\u0000${list.length}:${letters}`;
    return call.insights ? `${signature}\u0000${JSON.stringify(call.insights).length}` : signature;
}

// The texts searched in a call, in order; made again from the call for the few passages drawn.
function searchFields(call) {
    const fields = [
        { label: 'Contact', text: text(call.contact) },
        { label: 'Application', text: text(call.platform) },
    ];
    const list = call.transcript && Array.isArray(call.transcript.segments) ? call.transcript.segments : [];
    for (const segment of list) {
        if (!segment || typeof segment.text !== 'string') continue;
        const side = segment.side === 'closer' ? 'closer' : 'client';
        fields.push({ side, startMs: segment.startMs, text: segment.text, segment: String(segment.id) });
    }
    const insights = call.insights && typeof call.insights === 'object' ? call.insights : null;
    if (insights) {
        if (text(insights.resume)) fields.push({ label: 'Résumé', text: insights.resume });
        for (const [field, title] of noteSections) {
            const value = insights[field];
            const notes = Array.isArray(value) ? value : value && typeof value === 'object' ? [value] : [];
            for (const note of notes) {
                if (!note) continue;
                for (const part of [note.observation, note.conseil])
                    if (text(part)) fields.push({ label: title, text: part });
            }
        }
    }
    return fields;
}

function fieldLabel(field) {
    return field.label || `${sideLabels[field.side]} · ${clock(field.startMs)}`;
}

// Which pairs of neighbouring characters a folded text holds, hashed into 4,096 bits: a call lacking
// a pair of the query cannot match it, and its text is not read.
const pairBits = 4096;

function pairOf(first, second) {
    return Math.imul(first * 65599 + second, 0x9e3779b1) >>> 20;
}

function pairsOf(folded) {
    const bits = new Int32Array(pairBits / 32);
    for (let i = 1; i < folded.length; ++i) {
        const pair = pairOf(folded.charCodeAt(i - 1), folded.charCodeAt(i));
        bits[pair >> 5] |= 1 << (pair & 31);
    }
    return bits;
}

let queryPairs = { query: '', pairs: [] };
function mayHold(index, query) {
    if (queryPairs.query !== query) {
        const pairs = [];
        for (let i = 1; i < query.length; ++i) pairs.push(pairOf(query.charCodeAt(i - 1), query.charCodeAt(i)));
        queryPairs = { query, pairs };
    }
    return queryPairs.pairs.every((pair) => index.pairs[pair >> 5] & (1 << (pair & 31)));
}

// One folded text per call, its fields' starts, and the positions of the fields that fold unevenly.
function searchIndex(call) {
    let index = search.indexes.get(call.id);
    if (index && index.call === call) return index;
    const signature = searchSignature(call);
    if (index && index.signature === signature) {
        index.call = call;
        return index;
    }
    const fields = searchFields(call);
    const starts = new Int32Array(fields.length);
    const folded = [];
    let positions = null;
    let at = 0;
    fields.forEach((field, number) => {
        const fold = foldWithPositions(field.text);
        if (fold.positions) (positions || (positions = new Map())).set(number, fold.positions);
        starts[number] = at;
        folded.push(fold.folded);
        at += fold.folded.length + 1;
    });
    // A separator no query holds keeps matches inside one field.
    const all = folded.join('\u0001');
    index = { call, signature, starts, positions, all, pairs: pairsOf(all) };
    search.indexes.set(call.id, index);
    return index;
}

// The first match at or after a folded position: { field: its number, start, end } in the field's text.
function findIn(index, query, from = 0) {
    const at = index.all.indexOf(query, from);
    if (at < 0) return null;
    let low = 0;
    let high = index.starts.length - 1;
    while (low < high) {
        const middle = (low + high + 1) >> 1;
        if (index.starts[middle] <= at) low = middle;
        else high = middle - 1;
    }
    const local = at - index.starts[low];
    const positions = index.positions && index.positions.get(low);
    if (!positions) return { field: low, start: local, end: local + query.length };
    let end = local + query.length;
    while (end < positions.length - 1 && positions[end] === positions[end - 1]) ++end;
    return { field: low, start: positions[local], end: positions[end] };
}

function matchOf(call, query) {
    const index = searchIndex(call);
    const last = search.found.get(call.id);
    if (last && last.index === index) {
        if (last.query === query) return last.match;
        // A longer query cannot match where a shorter one inside it did not.
        if (!last.match && query.includes(last.query)) {
            last.query = query;
            return null;
        }
    }
    const match = mayHold(index, query) ? findIn(index, query) : null;
    search.found.set(call.id, { index, query, match });
    return match;
}

// Folds the calls not folded yet a few milliseconds at a time, when the page has nothing else to do.
const later = window.requestIdleCallback
    ? (work) => window.requestIdleCallback(work, { timeout: 500 })
    : (work) => setTimeout(work, 20);

function indexAtIdle() {
    if (search.idle || !search.wanted) return;
    const folded = (call) => {
        const index = search.indexes.get(call.id);
        return index && index.call === call;
    };
    if (listing.calls.every(folded)) {
        if (search.input.hasAttribute('aria-busy')) search.input.removeAttribute('aria-busy');
        return;
    }
    search.input.setAttribute('aria-busy', 'true');
    search.idle = later(() => {
        search.idle = 0;
        const until = performance.now() + 8;
        for (const call of listing.calls) {
            if (performance.now() > until) break;
            searchIndex(call);
        }
        indexAtIdle();
    });
}

// A few words around the match, the match itself marked.
function drawMatch(row, call, match) {
    const field = searchFields(call)[match.field];
    const { start, end } = match;
    let from = Math.max(0, start - 24);
    if (from > 0) from = Math.min(start, field.text.indexOf(' ', from) + 1 || start);
    let to = Math.min(field.text.length, end + 90);
    if (to < field.text.length) to = Math.max(end, field.text.lastIndexOf(' ', to));
    const before = `${from > 0 ? '…' : ''}${field.text.slice(from, start)}`;
    const after = `${field.text.slice(end, to)}${to < field.text.length ? '…' : ''}`;
    if (!row.match) {
        const parts = [element('span', 'row-match-label'), new Text(), element('mark'), new Text()];
        row.match = { node: element('span', 'row-match'), parts, drawn: null };
        row.match.node.append(...parts);
    }
    const [label, head, marked, tail] = row.match.parts;
    // Only the texts that changed are written: the nodes stay.
    setText(label, fieldLabel(field));
    if (head.data !== before) head.data = before;
    setText(marked, field.text.slice(start, end));
    if (tail.data !== after) tail.data = after;
    row.match.drawn = match;
    if (row.match.node.parentNode !== row.node) row.node.append(row.match.node);
}

// The calls the current query finds, each with its match; every call without a query.
function filterCalls(calls) {
    const query = search.query;
    search.matches = new Map();
    if (!query) {
        show(search.empty, false);
        setText(historyCount, calls.length ? String(calls.length) : '');
        return calls;
    }
    const shown = [];
    for (const call of calls) {
        const match = matchOf(call, query);
        if (!match) continue;
        shown.push(call);
        search.matches.set(call.id, match);
    }
    if (search.indexes.size > calls.length) {
        for (const id of search.indexes.keys()) {
            if (currentCalls.has(id)) continue;
            search.indexes.delete(id);
            search.found.delete(id);
        }
    }
    setText(historyCount, `${shown.length} sur ${calls.length}`);
    setText(search.empty, 'Aucun appel ne correspond à ta recherche.');
    show(search.empty, shown.length === 0 && calls.length > 0);
    return shown;
}

function searchQuery(value) {
    return foldText(value.replace(/[\u0000-\u001f\u007f]/g, '').trim());
}

search.input.addEventListener('input', () => {
    const query = searchQuery(search.input.value);
    if (query === search.query) return;
    search.query = query;
    // Another search starts at the top of the list.
    if (history.scrollTop) history.scrollTop = 0;
    drawList();
});
for (const intent of ['pointerenter', 'focus']) {
    search.input.addEventListener(intent, () => {
        search.wanted = true;
        indexAtIdle();
    });
}
search.input.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && search.input.value) {
        search.input.value = '';
        search.input.dispatchEvent(new Event('input'));
    } else if (event.key === 'ArrowDown' && listing.shown.length) {
        event.preventDefault();
        if (listing.first > 0) {
            history.scrollTop = 0;
            drawWindow();
        }
        const first = rows.get(listing.shown[0].id);
        if (first) first.node.focus();
    }
});

// A call chosen from a search opens on its first matching passage of the conversation.
function rememberMatch(event) {
    if (event.type === 'keydown' && event.key !== 'Enter' && event.key !== ' ') return;
    const row = event.target.closest('li.row');
    const call = row && search.query && currentCalls.get(row.dataset.id);
    if (!call) return;
    const index = searchIndex(call);
    const fields = searchFields(call);
    const first = fields.findIndex((field) => field.segment !== undefined);
    const match = first < 0 ? null : findIn(index, search.query, index.starts[first]);
    const segment = match ? fields[match.field].segment : undefined;
    search.pending = segment !== undefined ? { id: call.id, segment } : null;
    if (search.pending && call.id === shownId) showPendingMatch(call);
}
history.addEventListener('click', rememberMatch);
history.addEventListener('keydown', rememberMatch);

export function showPendingMatch(call) {
    if (!search.pending || search.pending.id !== call.id) return;
    const segment = search.pending.segment;
    search.pending = null;
    highlight(segment);
}
