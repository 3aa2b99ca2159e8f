// Only the top frame is the page: framed, it neither draws nor posts. A module cannot return early: this
// error stops every module that imports the wire, which all the parts that draw or post do.
if (window !== window.top) throw new Error('Recorder Vantilmore: the page runs only as the top frame');

export function post(message) {
    const handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers.recorder) handlers.recorder.postMessage(message);
}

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
