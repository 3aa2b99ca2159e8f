import { $, setText, setValue, show } from './dom.js';
import { clock, text } from './format.js';
import { post } from './wire.js';

// The capture card: the calling application, the microphone, the screen switch, the timer and the meters.
const captureLabels = {
    idle: 'Prêt',
    starting: 'Démarrage…',
    recording: 'Enregistrement en cours',
    stopping: 'Arrêt…',
};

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
    detected: $('detected'),
    detectedText: $('detected-text'),
};
// The application whose call is offered: the buttons answer that offer, not a later one.
let detectedID = '';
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

export function drawLevels(levels) {
    for (const side of ['closer', 'client']) {
        const level = Math.min(1, Math.max(0, Number(levels[side]) || 0));
        const transform = `scaleX(${level})`;
        if (controls[side].style.transform !== transform) controls[side].style.transform = transform;
    }
}

export function drawCapture(state) {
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
    drawLevels(state.phase === 'recording' ? state.levels || {} : {});

    const detected = idle && state.detected && typeof state.detected === 'object' ? state.detected : null;
    detectedID = detected ? text(detected.id) : '';
    setText(controls.detectedText, detected ? `Appel détecté dans ${text(detected.name)}` : '');
    show(controls.detected, detected !== null);

    setText(controls.notice, text(state.notice));
    show(controls.notice, text(state.notice) !== '');
}

controls.target.addEventListener('change', choose);
controls.microphone.addEventListener('change', choose);
controls.video.addEventListener('change', choose);
controls.refresh.addEventListener('click', () => post({ action: 'refresh' }));
controls.start.addEventListener('click', () => post({ action: 'start' }));
controls.stop.addEventListener('click', () => post({ action: 'stop' }));
$('detected-record').addEventListener('click', () => post({ action: 'recordDetected', target: detectedID }));
$('detected-ignore').addEventListener('click', () => post({ action: 'ignoreDetected', target: detectedID }));
