import { $, setText, setValue, show } from './dom.js';
import { text } from './format.js';
import { post } from './wire.js';

// The settings drawer: the analysis server's address and token, the local server and the updates.
const settingsSaved = 'Réglages enregistrés.';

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
    autoRecordCalls: $('auto-record-calls'),
    stopAtCallEnd: $('stop-at-call-end'),
};
let savedEndpoint = '';
let endpointEdited = false;
let saving = false;

export function drawSettings(state) {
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
    if (settings.autoRecordCalls.checked !== (state.autoRecordCalls === true))
        settings.autoRecordCalls.checked = state.autoRecordCalls === true;
    if (settings.stopAtCallEnd.checked !== (state.stopAtCallEnd !== false))
        settings.stopAtCallEnd.checked = state.stopAtCallEnd !== false;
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
for (const box of [settings.autoRecordCalls, settings.stopAtCallEnd])
    box.addEventListener('change', () =>
        post({
            action: 'callDetection',
            autoRecord: settings.autoRecordCalls.checked,
            stopAtEnd: settings.stopAtCallEnd.checked,
        }),
    );
$('check-connection').addEventListener('click', () => post(settingsMessage('checkConnection')));
$('local-server').addEventListener('click', () => post({ action: 'localServer' }));
$('update').addEventListener('click', () => post({ action: 'update' }));
$('settings-open').addEventListener('click', () => openSettings(settings.panel.hidden));
$('settings-close').addEventListener('click', () => openSettings(false));
settings.backdrop.addEventListener('click', () => openSettings(false));
document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !settings.panel.hidden) openSettings(false);
});
