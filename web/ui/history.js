'use strict';

// The page holds no state of its own that matters: every state message from the application is drawn
// as it comes. Drawing reuses the existing nodes, so that typing, selection and scroll positions survive
// and a history of a thousand calls stays cheap to redraw. Every text from the state is untrusted and
// reaches the page through textContent only.
(() => {
    // Only the top frame is the page: framed, it neither draws nor posts.
    if (window !== window.top) return;
    const $ = (id) => document.getElementById(id);

    function post(message) {
        const handlers = window.webkit && window.webkit.messageHandlers;
        if (handlers && handlers.recorder) handlers.recorder.postMessage(message);
    }

    function element(tag, className, text) {
        const node = document.createElement(tag);
        if (className) node.className = className;
        if (text !== undefined) node.textContent = text;
        return node;
    }

    const captureLabels = {
        idle: 'Prêt',
        starting: 'Démarrage…',
        recording: 'Enregistrement en cours',
        stopping: 'Arrêt…',
    };
    const phaseLabels = {
        recording: 'Enregistrement',
        saved: 'À analyser',
        transcribing: 'Transcription…',
        coaching: 'Coaching…',
        ready: 'Analysé',
        failed: 'Échec',
    };
    const sideLabels = { closer: 'Vous', client: 'Client' };
    const noteSections = [
        ['besoins', 'Besoins'],
        ['objections', 'Objections'],
        ['engagements', 'Engagements'],
        ['prochaine_action', 'Prochaine action'],
        ['points_forts', 'Points forts'],
        ['coaching', 'Coaching'],
    ];
    const settingsSaved = 'Réglages enregistrés.';

    const dateFormat = new Intl.DateTimeFormat('fr-FR', {
        day: 'numeric', month: 'short', year: 'numeric', hour: '2-digit', minute: '2-digit',
    });

    function text(value) {
        return typeof value === 'string' ? value : '';
    }

    function formatDate(iso) {
        const time = Date.parse(iso);
        return Number.isNaN(time) ? text(iso) : dateFormat.format(new Date(time));
    }

    // Clock form for times inside a call and the live timer: 04:07, or 1:02:03 past an hour.
    function clock(ms) {
        const total = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
        const hours = Math.floor(total / 3600);
        const minutes = String(Math.floor((total % 3600) / 60)).padStart(2, '0');
        const seconds = String(total % 60).padStart(2, '0');
        return hours > 0 ? `${hours}:${minutes}:${seconds}` : `${minutes}:${seconds}`;
    }

    function duration(ms) {
        const total = Math.max(0, Math.round((Number(ms) || 0) / 1000));
        if (total < 60) return `${total} s`;
        const minutes = Math.floor(total / 60);
        if (minutes < 60) return `${minutes} min ${String(total % 60).padStart(2, '0')} s`;
        return `${Math.floor(minutes / 60)} h ${String(minutes % 60).padStart(2, '0')} min`;
    }

    function show(node, visible) {
        if (node.hidden === visible) node.hidden = !visible;
    }

    // Writing a text, even the same one, makes the browser lay the page out again: write changes only.
    function setText(node, value) {
        if (node.textContent !== value) node.textContent = value;
    }

    function setValue(control, value) {
        if (control.value !== value) control.value = value;
    }

    // ---- Conversation metrics --------------------------------------------------------------------
    // Pure figures from a transcript's segments, in milliseconds of the call. Segments may come
    // unordered, overlapping, of zero length or ending before they start (such an end counts as the
    // start: no speech); a side's overlapping segments count their time once.

    const monologueGap = 1500;

    // The segments as { id, side, start, end, text }, by start then end; unreadable times are left out.
    function timedSegments(transcript) {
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
    function conversationMetrics(transcript) {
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

    // ---- Recording controls ----------------------------------------------------------------------

    const controls = {
        target: $('target'),
        microphone: $('microphone'),
        video: $('video'),
        refresh: $('refresh'),
        start: $('start'),
        stop: $('stop'),
        timer: $('timer'),
        closer: $('level-closer'),
        client: $('level-client'),
        notice: $('notice'),
        hint: $('hint'),
        statusText: $('status-text'),
    };
    const optionLists = new Map();
    let activeSince = NaN;
    let timerId = 0;

    // Options are rebuilt only when the list itself changed, so an open list is not disturbed.
    function fillOptions(select, placeholder, items) {
        const key = JSON.stringify(items);
        if (optionLists.get(select) === key) return;
        optionLists.set(select, key);
        const options = [new Option(placeholder, '')];
        for (const item of items) options.push(new Option(text(item.name) || text(item.id), text(item.id)));
        select.replaceChildren(...options);
    }

    function choose() {
        post({
            action: 'choose',
            target: controls.target.value,
            microphone: controls.microphone.value,
            video: controls.video.checked,
        });
    }

    // The timer wakes once a second, just after the shown second changes, never more often.
    function tick() {
        const elapsed = Number.isNaN(activeSince) ? 0 : Date.now() - activeSince;
        setText(controls.timer, clock(elapsed));
        clearTimeout(timerId);
        timerId = Number.isNaN(activeSince) ? 0 : setTimeout(tick, 1000 - (Math.max(0, elapsed) % 1000) + 5);
    }

    function drawCapture(state) {
        const phase = text(state.phase) || 'idle';
        const idle = phase === 'idle';
        // Even an unchanged attribute makes the browser match the whole page's style again.
        if (document.body.dataset.phase !== phase) document.body.dataset.phase = phase;
        setText(controls.statusText, captureLabels[phase] || phase);

        const targets = Array.isArray(state.targets) ? state.targets : [];
        fillOptions(controls.target, targets.length ? 'Choisis une application…' : 'Aucune application ouverte', targets);
        fillOptions(controls.microphone, 'Micro par défaut', Array.isArray(state.microphones) ? state.microphones : []);
        setValue(controls.target, text(state.target));
        setValue(controls.microphone, text(state.microphone));
        if (controls.video.checked !== (state.video === true)) controls.video.checked = state.video === true;
        for (const control of [controls.target, controls.microphone, controls.video, controls.refresh])
            control.disabled = !idle;

        show(controls.start, idle);
        controls.start.disabled = !idle || !text(state.target);
        show(controls.stop, !idle);
        controls.stop.disabled = phase === 'stopping';
        show(controls.hint, idle && targets.length === 0);

        const since = Date.parse(text(state.activeSince));
        if (since !== activeSince && !(Number.isNaN(since) && Number.isNaN(activeSince))) {
            activeSince = since;
            tick();
        }

        // The last levels of a finished recording stay in the state; the meters show only live sound.
        const levels = state.phase === 'recording' ? state.levels || {} : {};
        for (const side of ['closer', 'client']) {
            const level = Math.min(1, Math.max(0, Number(levels[side]) || 0));
            const transform = `scaleX(${level})`;
            if (controls[side].style.transform !== transform) controls[side].style.transform = transform;
        }

        setText(controls.notice, text(state.notice));
        show(controls.notice, text(state.notice) !== '');
    }

    controls.target.addEventListener('change', choose);
    controls.microphone.addEventListener('change', choose);
    controls.video.addEventListener('change', choose);
    controls.refresh.addEventListener('click', () => post({ action: 'refresh' }));
    controls.start.addEventListener('click', () => post({ action: 'start' }));
    controls.stop.addEventListener('click', () => post({ action: 'stop' }));

    // ---- History ---------------------------------------------------------------------------------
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

    function drawHistory(calls, selected) {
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

    function showPendingMatch(call) {
        if (!search.pending || search.pending.id !== call.id) return;
        const segment = search.pending.segment;
        search.pending = null;
        highlight(segment);
    }

    // ---- Selected call ---------------------------------------------------------------------------

    const detail = {
        empty: $('detail-empty'),
        call: $('call'),
        contact: $('contact'),
        meta: $('call-meta'),
        analyze: $('analyze'),
        exportButton: $('export'),
        closer: $('open-closer'),
        client: $('open-client'),
        video: $('open-video'),
        trash: $('trash'),
        warning: $('call-warning'),
        error: $('call-error'),
        insights: $('insights'),
        insightsEmpty: $('insights-empty'),
        transcriptPanel: $('transcript-panel'),
        transcriptNote: $('transcript-note'),
        transcript: $('transcript'),
    };
    let shownId = '';
    let transcriptKey = null;
    let drawnTranscript = null;
    let drawnInsights = {};
    let insightsKey = null;
    let segments = new Map();  // segment id → { node, segment }
    let highlighted = null;

    function analyzeLabel(call) {
        if (call.phase === 'failed') return 'Réessayer l’analyse';
        if (call.phase === 'ready' || call.transcript) return 'Relancer l’analyse';
        return 'Analyser';
    }

    function waitingText(call) {
        if (call.runningAnalysis || call.phase === 'transcribing') return 'Transcription en cours…';
        if (call.phase === 'coaching') return 'Coaching en cours…';
        if (call.phase === 'recording') return 'L’appel est en cours d’enregistrement.';
        if (call.phase === 'failed') return 'L’analyse n’a pas abouti. Tu peux la relancer.';
        return 'Cet appel n’a pas encore été analysé.';
    }

    // What the conversation and the proofs show of a transcript: a segment's end is not among it.
    function shownOfTranscript(transcript) {
        const list = Array.isArray(transcript.segments) ? transcript.segments : [];
        return [transcript.missing, transcript.failed,
            list.map((segment) => segment && [segment.id, segment.side, segment.startMs, segment.text])];
    }

    function drawTranscript(call) {
        const transcript = call.transcript;
        // An entry restored from the last snapshot is the same object: nothing to compare.
        if (transcript && transcript === drawnTranscript && transcriptKey !== null) return;
        drawnTranscript = transcript;
        const key = call.id + JSON.stringify(transcript ? shownOfTranscript(transcript) : null);
        if (key === transcriptKey) return;
        transcriptKey = key;
        segments = new Map();
        highlighted = null;
        show(detail.transcriptPanel, !!transcript);
        if (!transcript) {
            detail.transcript.replaceChildren();
            return;
        }
        const notes = [];
        const sides = (list) => (Array.isArray(list) ? list : []).map((side) => sideLabels[side] || text(side));
        if (sides(transcript.missing).length) notes.push(`Piste sans parole : ${sides(transcript.missing).join(', ')}.`);
        if (sides(transcript.failed).length) notes.push(`Transcription impossible : ${sides(transcript.failed).join(', ')}.`);
        const list = Array.isArray(transcript.segments) ? transcript.segments : [];
        if (!list.length) notes.push('Aucune parole reconnue.');
        setText(detail.transcriptNote, notes.join(' '));
        show(detail.transcriptNote, notes.length > 0);

        const fragment = document.createDocumentFragment();
        for (const segment of list) {
            const side = segment.side === 'closer' ? 'closer' : 'client';
            const node = element('li', `segment ${side}`);
            node.dataset.segment = String(segment.id);
            const head = element('span', 'segment-head', `${sideLabels[side]} · ${clock(segment.startMs)}`);
            node.append(head, element('p', 'segment-text', text(segment.text)));
            fragment.append(node);
            if (!segments.has(String(segment.id))) segments.set(String(segment.id), { node, segment });
        }
        detail.transcript.replaceChildren(fragment);
    }

    function highlight(id) {
        const found = segments.get(id);
        if (!found) return;
        if (highlighted) highlighted.classList.remove('highlight');
        highlighted = found.node;
        highlighted.classList.add('highlight');
        markOnTimeline(id);
        highlighted.scrollIntoView({ block: 'center', behavior: 'smooth' });
    }

    function noteNode(note) {
        const node = element('li', 'note');
        if (text(note.observation)) node.append(element('p', 'observation', note.observation));
        if (text(note.conseil)) node.append(element('p', 'conseil', note.conseil));
        const proofs = Array.isArray(note.preuves) ? note.preuves : [];
        if (proofs.length) {
            const line = element('div', 'proofs');
            line.append(element('span', 'proofs-label', 'Preuves'));
            for (const proof of proofs) {
                const id = String(proof);
                const found = segments.get(id);
                if (found) {
                    const chip = element('button', 'proof', clock(found.segment.startMs));
                    chip.type = 'button';
                    chip.dataset.segment = id;
                    chip.title = `${sideLabels[found.segment.side] || ''} : ${text(found.segment.text).slice(0, 140)}`;
                    line.append(chip);
                } else {
                    line.append(element('span', 'proof missing', `#${id}`));
                }
            }
            node.append(line);
        }
        return node;
    }

    function drawInsights(call) {
        const insights = call.insights;
        if (insights && insights === drawnInsights.insights && transcriptKey === drawnInsights.transcriptKey) return;
        drawnInsights = { insights, transcriptKey };
        const key = `${transcriptKey}\u0000${JSON.stringify(insights || null)}\u0000${insights ? '' : waitingText(call)}`;
        if (key === insightsKey) return;
        insightsKey = key;
        setText(detail.insightsEmpty, insights ? '' : waitingText(call));
        show(detail.insightsEmpty, !insights);
        if (!insights) {
            detail.insights.replaceChildren();
            return;
        }
        const fragment = document.createDocumentFragment();
        if (text(insights.resume)) {
            const summary = element('section', 'insight summary');
            summary.append(element('h4', '', 'Résumé'), element('p', '', insights.resume));
            fragment.append(summary);
        }
        for (const [field, title] of noteSections) {
            const value = insights[field];
            const notes = Array.isArray(value) ? value : value && typeof value === 'object' ? [value] : [];
            if (!notes.length) continue;
            const section = element('section', `insight ${field}`);
            const list = element('ul', 'notes');
            for (const note of notes) list.append(noteNode(note));
            section.append(element('h4', '', title), list);
            fragment.append(section);
        }
        detail.insights.replaceChildren(fragment);
    }

    function drawDetail(call) {
        show(detail.empty, !call);
        show(detail.call, !!call);
        if (!call) {
            shownId = '';
            return;
        }
        if (call.id !== shownId) {
            shownId = call.id;
            detail.call.parentElement.scrollTop = 0;
        }
        // What the user is typing wins over the state until the field is left.
        if (document.activeElement !== detail.contact || detail.contact.dataset.id !== call.id) {
            setValue(detail.contact, text(call.contact));
            detail.contact.dataset.id = call.id;
        }
        if (detail.contact.disabled !== !!call.active) detail.contact.disabled = !!call.active;

        const meta = [text(call.platform), formatDate(call.startedAt)];
        if (call.phase !== 'recording') meta.push(duration(call.durationMs));
        meta.push(phaseLabels[call.phase] || text(call.phase));
        setText(detail.meta, meta.filter(Boolean).join(' · '));

        const busy = !!call.runningAnalysis || call.phase === 'transcribing' || call.phase === 'coaching';
        setText(detail.analyze, analyzeLabel(call));
        // An analysed call is never analysed again: the button would do nothing.
        show(detail.analyze, !call.active && !call.insights);
        detail.analyze.disabled = busy;
        show(detail.exportButton, !!call.transcript && !call.active);
        show(detail.closer, call.closer === true && !call.active);
        show(detail.client, call.client === true && !call.active);
        show(detail.video, call.video === true && !call.active);
        detail.trash.disabled = !!call.active;

        setText(detail.warning, text(call.warning));
        show(detail.warning, text(call.warning) !== '');
        setText(detail.error, text(call.error));
        show(detail.error, text(call.error) !== '');

        drawTranscript(call);
        drawInsights(call);
        drawMeasures(call);
        showPendingMatch(call);
    }

    function commitContact() {
        const id = detail.contact.dataset.id;
        const call = id && currentCalls.get(id);
        if (!call || call.active) return;
        const contact = detail.contact.value.trim();
        if (contact !== text(call.contact)) post({ action: 'rename', id, contact });
    }

    detail.contact.addEventListener('keydown', (event) => {
        if (event.key === 'Enter') {
            event.preventDefault();
            detail.contact.blur();
        } else if (event.key === 'Escape') {
            const call = currentCalls.get(detail.contact.dataset.id);
            detail.contact.value = call ? text(call.contact) : '';
            detail.contact.blur();
        }
    });
    detail.contact.addEventListener('blur', commitContact);

    const onSelected = (action, extra) => () => {
        if (shownId) post(Object.assign({ action, id: shownId }, extra));
    };
    detail.analyze.addEventListener('click', onSelected('analyze'));
    detail.exportButton.addEventListener('click', onSelected('export'));
    detail.closer.addEventListener('click', onSelected('openFile', { file: 'closer' }));
    detail.client.addEventListener('click', onSelected('openFile', { file: 'client' }));
    detail.video.addEventListener('click', onSelected('openFile', { file: 'video' }));
    detail.trash.addEventListener('click', onSelected('trash'));
    detail.insights.addEventListener('click', (event) => {
        const chip = event.target.closest('button.proof');
        if (chip) highlight(chip.dataset.segment);
    });

    // ---- Conversation measures and timeline of the selected call ---------------------------------

    const measures = {
        panel: $('measures'),
        note: $('measures-note'),
        shareTile: $('metric-share'),
        shareValue: $('share-value'),
        shareCloser: $('share-closer'),
        shareSub: $('share-sub'),
        monologueTile: $('metric-monologue'),
        monologueValue: $('monologue-value'),
        monologueSub: $('monologue-sub'),
        questionsTile: $('metric-questions'),
        questionsValue: $('questions-value'),
        questionsSub: $('questions-sub'),
        interruptionsTile: $('metric-interruptions'),
        interruptionsValue: $('interruptions-value'),
        interruptionsSub: $('interruptions-sub'),
        responseTile: $('metric-response'),
        responseValue: $('response-value'),
        responseSub: $('response-sub'),
        bands: { closer: $('band-closer'), client: $('band-client') },
        scales: { closer: $('scale-closer'), client: $('scale-client') },
        end: $('timeline-end'),
    };
    // The transcript and call whose measures are drawn, the transcript's text, and its extent in ms.
    const drawnMeasures = { transcript: null, id: null, key: null, extent: 1 };
    let bandMarks = [];  // { mark, id, side, css } of each segment, in the timeline's order
    let bandSegments = new Map();  // segment id → its mark on the timeline
    let bandMarked = null;

    function percent(fraction) {
        return `${Math.round(fraction * 100)}\u00a0%`;
    }

    // Short spans keep a tenth of a second: 0,4 s.
    function span(ms) {
        return ms < 10000 ? `${(Math.max(0, ms) / 1000).toFixed(1).replace('.', ',')} s` : duration(ms);
    }

    function plural(count, one, many) {
        return `${count} ${count === 1 ? one : many}`;
    }

    function drawMetricTiles(metrics) {
        show(measures.shareTile, !!metrics.share);
        if (metrics.share) {
            const share = metrics.share.closer;
            setText(measures.shareValue, share === null ? '—' : percent(share));
            setText(measures.shareSub,
                share === null ? 'Aucune durée de parole' : `Client\u00a0: ${percent(1 - share)}`);
            const transform = `scaleX(${share === null ? 0 : share})`;
            if (measures.shareCloser.style.transform !== transform) measures.shareCloser.style.transform = transform;
        }
        show(measures.monologueTile, !!metrics.monologue);
        if (metrics.monologue) {
            const { ms, startMs } = metrics.monologue;
            setText(measures.monologueValue, startMs === null ? '—' : span(ms));
            setText(measures.monologueSub, startMs === null ? 'Tu n’as pas parlé' : `À ${clock(startMs)}`);
        }
        show(measures.questionsTile, !!metrics.questions);
        if (metrics.questions) {
            setText(measures.questionsValue, String(metrics.questions.count));
            setText(measures.questionsSub, `Sur ${plural(metrics.questions.of, 'segment', 'segments')} de ta part`);
        }
        show(measures.interruptionsTile, !!metrics.interruptions);
        if (metrics.interruptions) {
            const { total, byCloser, byClient } = metrics.interruptions;
            setText(measures.interruptionsValue, String(total));
            setText(measures.interruptionsSub, `${byCloser} de ta part · ${byClient} du client`);
        }
        show(measures.responseTile, !!metrics.response);
        if (metrics.response) {
            const { medianMs, count } = metrics.response;
            setText(measures.responseValue, medianMs === null ? '—' : span(medianMs));
            setText(measures.responseSub,
                count ? `Médiane sur ${plural(count, 'réponse', 'réponses')}` : 'Aucune réponse mesurable');
        }
    }

    // Why some figures are not shown: a side's track had no speech or could not be transcribed.
    function absentNote(transcript, metrics) {
        if (!metrics.absent.length) return '';
        const reasons = metrics.absent.map((side) => {
            const failed = Array.isArray(transcript.failed) && transcript.failed.includes(side);
            const track = side === 'closer' ? 'ta piste' : 'la piste du client';
            return `${track} ${failed ? 'n’a pas pu être transcrite' : 'n’a pas de parole'}`;
        });
        const missingFigures = metrics.absent.includes('closer')
            ? 'Aucune mesure n’est possible'
            : 'Temps de parole, interruptions et temps de réponse ne sont pas mesurés';
        return `${missingFigures}\u00a0: ${reasons.join(' et ')}.`;
    }

    // The marks sit in the transcript's own extent, inside a scale as wide as that extent is of the
    // call: a call growing longer changes one width, not every mark. Marks of the same segments are
    // kept and only moved.
    function drawTimeline(timed) {
        const same = timed.length === bandMarks.length
            && timed.every((segment, i) => bandMarks[i].id === segment.id && bandMarks[i].side === segment.side);
        if (!same) {
            bandSegments = new Map();
            bandMarked = null;
            const fragments = { closer: document.createDocumentFragment(), client: document.createDocumentFragment() };
            bandMarks = timed.map((segment) => {
                const mark = element('span', 'seg');
                mark.dataset.segment = segment.id;
                fragments[segment.side].append(mark);
                if (!bandSegments.has(segment.id)) bandSegments.set(segment.id, mark);
                return { mark, id: segment.id, side: segment.side, css: '' };
            });
            measures.scales.closer.replaceChildren(fragments.closer);
            measures.scales.client.replaceChildren(fragments.client);
        }
        const extent = drawnMeasures.extent;
        timed.forEach((segment, i) => {
            const css = `left:${(segment.start / extent) * 100}%;width:${((segment.end - segment.start) / extent) * 100}%`;
            const entry = bandMarks[i];
            if (entry.css !== css) {
                entry.css = css;
                entry.mark.style.cssText = css;
            }
        });
    }

    function clearTimeline() {
        measures.scales.closer.replaceChildren();
        measures.scales.client.replaceChildren();
        bandSegments = new Map();
        bandMarks = [];
        bandMarked = null;
    }

    // Figures and marks are drawn again only when the transcript changed; the call's length only
    // rescales the timeline.
    function drawMeasures(call) {
        const transcript = call.transcript;
        if (transcript !== drawnMeasures.transcript || call.id !== drawnMeasures.id) {
            // Another call's marks may be kept and moved: the last call's marked segment is not its own.
            if (call.id !== drawnMeasures.id) markOnTimeline(null);
            drawnMeasures.transcript = transcript;
            drawnMeasures.id = call.id;
            const key = call.id + JSON.stringify(transcript || null);
            if (key !== drawnMeasures.key) {
                drawnMeasures.key = key;
                const timed = timedSegments(transcript);
                show(measures.panel, timed.length > 0);
                if (!timed.length) {
                    clearTimeline();
                    return;
                }
                const metrics = conversationMetrics(transcript);
                drawMetricTiles(metrics);
                const note = absentNote(transcript, metrics);
                setText(measures.note, note);
                show(measures.note, note !== '');
                drawnMeasures.extent = timed.reduce((extent, segment) => Math.max(extent, segment.end), 1);
                drawTimeline(timed);
            }
        }
        if (!bandMarks.length) return;
        const total = Math.max(1, Number(call.durationMs) || 0, drawnMeasures.extent);
        const width = `${(drawnMeasures.extent / total) * 100}%`;
        for (const scale of Object.values(measures.scales)) if (scale.style.width !== width) scale.style.width = width;
        setText(measures.end, clock(total));
    }

    // The segment shown in the transcript is marked on the timeline too.
    function markOnTimeline(id) {
        if (bandMarked) bandMarked.classList.remove('highlight');
        bandMarked = bandSegments.get(id) || null;
        if (bandMarked) bandMarked.classList.add('highlight');
    }

    function litOnTimeline(chip, lit) {
        const mark = chip && bandSegments.get(chip.dataset.segment);
        if (mark) mark.classList.toggle('lit', lit);
    }

    for (const band of Object.values(measures.bands)) {
        band.addEventListener('click', (event) => {
            const mark = event.target.closest('.seg');
            if (mark) highlight(mark.dataset.segment);
        });
        // Titles only for the segments pointed at: thousands of them are drawn.
        band.addEventListener('mouseover', (event) => {
            const mark = event.target.closest('.seg');
            const found = mark && !mark.title && segments.get(mark.dataset.segment);
            if (found) mark.title = `${clock(found.segment.startMs)} · ${text(found.segment.text).slice(0, 140)}`;
        });
    }
    for (const [on, lit] of [['mouseover', true], ['mouseout', false], ['focusin', true], ['focusout', false]])
        detail.insights.addEventListener(on, (event) => litOnTimeline(event.target.closest('button.proof'), lit));

    // ---- Settings --------------------------------------------------------------------------------

    const settings = {
        panel: $('settings'),
        backdrop: $('settings-backdrop'),
        form: $('settings-form'),
        endpoint: $('endpoint'),
        token: $('token'),
        clearToken: $('clear-token'),
        status: $('settings-status'),
        localServerSection: $('local-server-section'),
        updatesSection: $('updates-section'),
    };
    let savedEndpoint = '';
    let endpointEdited = false;
    let saving = false;

    function drawSettings(state) {
        savedEndpoint = text(state.endpoint);
        // A typed address stays until it is saved or the panel is closed.
        if (endpointEdited && settings.endpoint.value === savedEndpoint) endpointEdited = false;
        if (!endpointEdited && document.activeElement !== settings.endpoint) setValue(settings.endpoint, savedEndpoint);
        const status = text(state.settingsStatus);
        if (saving && status === settingsSaved) {
            saving = false;
            settings.token.value = '';
            settings.clearToken.checked = false;
        }
        setText(settings.status, status);
        setText($('token-place'), text(state.tokenPlace));
        const kind = status === settingsSaved || status === 'Serveur connecté.' ? 'ok' : status === 'Connexion…' ? 'busy' : 'info';
        if (settings.status.dataset.kind !== kind) settings.status.dataset.kind = kind;
        show(settings.localServerSection, state.localServer === true);
        show(settings.updatesSection, state.updatesEnabled === true);
    }

    function settingsMessage(action) {
        return {
            action,
            endpoint: settings.endpoint.value.trim(),
            token: settings.token.value,
            clearToken: settings.clearToken.checked,
        };
    }

    function openSettings(open) {
        show(settings.panel, open);
        show(settings.backdrop, open);
        if (open) {
            settings.endpoint.focus();
        } else {
            endpointEdited = false;
            settings.endpoint.value = savedEndpoint;
            settings.token.value = '';
            settings.clearToken.checked = false;
        }
    }

    settings.endpoint.addEventListener('input', () => {
        endpointEdited = true;
    });
    settings.form.addEventListener('submit', (event) => {
        event.preventDefault();
        endpointEdited = true;
        saving = true;
        post(settingsMessage('saveSettings'));
    });
    $('check-connection').addEventListener('click', () => post(settingsMessage('checkConnection')));
    $('local-server').addEventListener('click', () => post({ action: 'localServer' }));
    $('update').addEventListener('click', () => post({ action: 'update' }));
    $('settings-open').addEventListener('click', () => openSettings(settings.panel.hidden));
    $('settings-close').addEventListener('click', () => openSettings(false));
    settings.backdrop.addEventListener('click', () => openSettings(false));
    document.addEventListener('keydown', (event) => {
        if (event.key === 'Escape' && !settings.panel.hidden) openSettings(false);
    });

    // ---- State -----------------------------------------------------------------------------------

    let currentCalls = new Map();

    // ---- Receiving -------------------------------------------------------------------------------
    // The application sends a call entry the page already holds as a reference, {"ref": id, "revision": n},
    // and gives every entry's revision in "revisions"; each message that carries the calls is numbered
    // ("callsAt"). When no call changed, a message carries only the number of the last one that did
    // ("callsAsOf"). The entries are restored here from the snapshot last taken, so recorderReceive always
    // gets the whole state. A reference or a number this page cannot restore (a missed message, a reload)
    // makes it ask for the whole state again and draw nothing meanwhile.
    let taken = new Map();  // call id → { revision, entry }
    let takenCalls = null;  // the calls of the snapshot last taken, in order
    let takenAt = null;  // the number of the message that carried them

    window.recorderReceiveWire = (text) => {
        let state;
        try {
            state = JSON.parse(text);
        } catch (error) {
            return;
        }
        receiveWireState(state);
    };

    const receiveWireState = (state) => {
        if (!state || typeof state !== 'object') return;
        if ('callsAsOf' in state) {
            if (takenCalls === null || state.callsAsOf !== takenAt) {
                post({ action: 'resend' });
                return;
            }
            delete state.callsAsOf;
            state.calls = takenCalls;
            window.recorderReceive(state);
            return;
        }
        const revisions = Array.isArray(state.revisions) ? state.revisions : [];
        const at = state.callsAt;
        delete state.revisions;
        delete state.callsAt;
        if (Array.isArray(state.calls)) {
            const kept = new Map();
            const calls = [];
            for (let i = 0; i < state.calls.length; ++i) {
                let entry = state.calls[i];
                let revision = revisions[i];
                if (entry && typeof entry === 'object' && typeof entry.ref === 'string' && !('id' in entry)) {
                    const known = taken.get(entry.ref);
                    if (!known || known.revision !== entry.revision) {
                        post({ action: 'resend' });
                        return;
                    }
                    ({ entry, revision } = known);
                }
                if (entry && typeof entry === 'object' && typeof entry.id === 'string') kept.set(entry.id, { revision, entry });
                calls.push(entry);
            }
            state.calls = calls;
            taken = kept;
            takenCalls = calls;
            takenAt = at === undefined ? null : at;
        }
        window.recorderReceive(state);
    };

    // The application keeps each state at this address until the page has taken it, and then calls this.
    // Parsed as it is read: the text of a long history never becomes a script string waiting for collection.
    window.recorderPull = () =>
        fetch('state', { cache: 'no-store' })
            .then((response) => (response.ok ? response.json() : null))
            .then(receiveWireState)
            .catch(() => {});

    let drawnCalls = null;
    let drawnSelected = null;

    window.recorderReceive = (state) => {
        if (!state || typeof state !== 'object') return;
        const selected = text(state.selected);
        drawCapture(state);
        // A level update hands back the very calls last drawn: only the capture's part has changed.
        if (state.calls !== drawnCalls || selected !== drawnSelected) {
            const calls = (Array.isArray(state.calls) ? state.calls : [])
                .filter((call) => call && typeof call === 'object' && typeof call.id === 'string');
            currentCalls = new Map(calls.map((call) => [call.id, call]));
            drawHistory(calls, selected);
            drawDetail(currentCalls.get(selected) || null);
            drawnCalls = state.calls;
            drawnSelected = selected;
        }
        drawSettings(state);
    };

    post({ action: 'ready' });
})();
