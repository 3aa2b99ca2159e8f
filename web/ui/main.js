// The page holds no state of its own that matters: every state message from the application is drawn
// as it comes. Drawing reuses the existing nodes, so that typing, selection and scroll positions survive
// and a history of a thousand calls stays cheap to redraw. Every text from the state is untrusted and
// reaches the page through textContent only.
import { post } from './wire.js';
import { currentCalls, keepCalls } from './calls.js';
import { drawCapture, drawLevels } from './capture.js';
import { drawHistory, showPendingMatch } from './history.js';
import { drawDetail } from './details.js';
import { drawSettings } from './settings.js';
import { drawLive } from './live.js';
import { text } from './format.js';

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
        keepCalls(calls);
        drawHistory(calls, selected);
        const call = currentCalls.get(selected) || null;
        drawDetail(call);
        // A call chosen from a search opens on its first matching passage once it is drawn.
        if (call) showPendingMatch(call);
        drawnCalls = state.calls;
        drawnSelected = selected;
    }
    drawSettings(state);
    drawLive(state);
};

// While recording, five times a second, only the levels change: they come alone.
window.recorderLevels = (closer, client) => {
    if (document.body.dataset.phase === 'recording') drawLevels({ closer, client });
};

post({ action: 'ready' });
