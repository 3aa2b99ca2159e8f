import { $, setText, show } from './dom.js';
import { text } from './format.js';
import { post } from './wire.js';

// During a call: each side's last captions and the answer card the client's words brought up;
// in the settings, the captions switch and the answer cards.
const live = {
    captions: $('captions'),
    client: $('caption-client'),
    closer: $('caption-closer'),
    card: $('answer-card'),
    cardText: $('answer-card-text'),
    switch: $('live-captions'),
    status: $('live-status'),
    cards: $('answer-cards'),
};
// The cards as last drawn from the state: an editor left open keeps what is typed until saved.
let drawnCards = '';

function lineOf(lines) {
    return Array.isArray(lines) ? lines.map(text).join(' ') : '';
}

function cardRow(card) {
    const row = document.createElement('li');
    const triggers = document.createElement('input');
    triggers.type = 'text';
    triggers.className = 'card-triggers';
    triggers.placeholder = 'prix, tarif, cher';
    triggers.setAttribute('aria-label', 'Mots déclencheurs, séparés par des virgules');
    triggers.value = text(card.triggers);
    const said = document.createElement('textarea');
    said.className = 'card-text';
    said.rows = 2;
    said.setAttribute('aria-label', 'Texte de la carte');
    said.value = text(card.text);
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'icon card-remove';
    remove.textContent = '✕';
    remove.setAttribute('aria-label', 'Supprimer la carte');
    remove.addEventListener('click', () => row.remove());
    row.append(triggers, said, remove);
    return row;
}

export function drawLive(state) {
    const captions = state.phase === 'recording' && state.captions && typeof state.captions === 'object' ? state.captions : null;
    show(live.captions, captions !== null);
    setText(live.client, captions ? lineOf(captions.client) : '');
    setText(live.closer, captions ? lineOf(captions.closer) : '');
    const card = state.phase === 'recording' && state.card && typeof state.card === 'object' ? state.card : null;
    setText(live.cardText, card ? text(card.text) : '');
    show(live.card, card !== null);

    if (live.switch.checked !== (state.liveCaptions === true)) live.switch.checked = state.liveCaptions === true;
    setText(live.status, text(state.liveStatus));
    show(live.status, text(state.liveStatus) !== '');
    const cards = JSON.stringify(Array.isArray(state.answerCards) ? state.answerCards : []);
    if (cards !== drawnCards) {
        drawnCards = cards;
        live.cards.replaceChildren(...JSON.parse(cards).map(cardRow));
    }
}

live.switch.addEventListener('change', () => post({ action: 'liveCaptions', on: live.switch.checked }));
$('answer-card-close').addEventListener('click', () => post({ action: 'closeCard' }));
$('add-card').addEventListener('click', () => {
    const row = cardRow({ triggers: '', text: '' });
    live.cards.append(row);
    row.querySelector('input').focus();
});
$('save-cards').addEventListener('click', () =>
    post({
        action: 'answerCards',
        cards: [...live.cards.children].map((row) => ({
            triggers: row.querySelector('.card-triggers').value,
            text: row.querySelector('.card-text').value,
        })),
    }),
);
