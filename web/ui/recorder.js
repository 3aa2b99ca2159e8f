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

    function tick() {
        setText(controls.timer, clock(Number.isNaN(activeSince) ? 0 : Date.now() - activeSince));
    }

    function drawCapture(state) {
        const phase = text(state.phase) || 'idle';
        const idle = phase === 'idle';
        document.body.dataset.phase = phase;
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
            clearInterval(timerId);
            timerId = Number.isNaN(since) ? 0 : setInterval(tick, 250);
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

    const history = $('history');
    const historyEmpty = $('history-empty');
    const historyCount = $('history-count');
    const rows = new Map();  // call id → { node, drawn: the call as last drawn }

    const rowFields = ['contact', 'platform', 'startedAt', 'durationMs', 'phase', 'warning', 'error',
        'runningAnalysis', 'active'];

    function rowChanged(previous, call) {
        return !previous || rowFields.some((field) => previous[field] !== call[field]);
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

    function drawHistory(calls, selected) {
        const seen = new Set();
        for (const call of calls) seen.add(call.id);
        for (const [id, row] of rows) {
            if (!seen.has(id)) {
                row.node.remove();
                rows.delete(id);
            }
        }
        // Walk the list once, moving a node only when it is out of place.
        let next = history.firstElementChild;
        for (const call of calls) {
            let row = rows.get(call.id);
            if (!row) {
                const node = element('li', 'row');
                node.dataset.id = call.id;
                node.tabIndex = 0;
                node.setAttribute('role', 'option');
                row = { node, drawn: null };
                rows.set(call.id, row);
            }
            if (rowChanged(row.drawn, call)) {
                row.drawn = call;
                fillRow(row.node, call);
            }
            const isSelected = call.id === selected;
            if (row.node.classList.contains('selected') !== isSelected) {
                row.node.classList.toggle('selected', isSelected);
                row.node.setAttribute('aria-selected', String(isSelected));
            }
            if (row.node === next) next = next.nextElementSibling;
            else history.insertBefore(row.node, next);
        }
        show(historyEmpty, calls.length === 0);
        setText(historyCount, calls.length ? String(calls.length) : '');
    }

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

    function drawTranscript(call) {
        const transcript = call.transcript;
        const key = call.id + JSON.stringify(transcript || null);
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

    window.recorderReceive = (state) => {
        if (!state || typeof state !== 'object') return;
        const calls = (Array.isArray(state.calls) ? state.calls : [])
            .filter((call) => call && typeof call === 'object' && typeof call.id === 'string');
        currentCalls = new Map(calls.map((call) => [call.id, call]));
        const selected = text(state.selected);
        drawCapture(state);
        drawHistory(calls, selected);
        drawDetail(currentCalls.get(selected) || null);
        drawSettings(state);
    };

    post({ action: 'ready' });
})();
