import { currentCalls } from './calls.js';
import { $, element, setText, setValue, show } from './dom.js';
import { clock, duration, formatDate, noteSections, phaseLabels, sideLabels, text } from './format.js';
import { conversationMetrics, timedSegments } from './metrics.js';
import { post } from './wire.js';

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
export let shownId = '';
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

export function highlight(id) {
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

export function drawDetail(call) {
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
