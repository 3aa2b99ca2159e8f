// The French words and number forms the page shows.

export const phaseLabels = {
    recording: 'Enregistrement',
    saved: 'À analyser',
    transcribing: 'Transcription…',
    coaching: 'Coaching…',
    ready: 'Analysé',
    failed: 'Échec',
};
export const sideLabels = { closer: 'Vous', client: 'Client' };
export const noteSections = [
    ['besoins', 'Besoins'],
    ['objections', 'Objections'],
    ['engagements', 'Engagements'],
    ['prochaine_action', 'Prochaine action'],
    ['points_forts', 'Points forts'],
    ['coaching', 'Coaching'],
];

const dateFormat = new Intl.DateTimeFormat('fr-FR', {
    day: 'numeric', month: 'short', year: 'numeric', hour: '2-digit', minute: '2-digit',
});

export function text(value) {
    return typeof value === 'string' ? value : '';
}

export function formatDate(iso) {
    const time = Date.parse(iso);
    return Number.isNaN(time) ? text(iso) : dateFormat.format(new Date(time));
}

// Clock form for times inside a call and the live timer: 04:07, or 1:02:03 past an hour.
export function clock(ms) {
    const total = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
    const hours = Math.floor(total / 3600);
    const minutes = String(Math.floor((total % 3600) / 60)).padStart(2, '0');
    const seconds = String(total % 60).padStart(2, '0');
    return hours > 0 ? `${hours}:${minutes}:${seconds}` : `${minutes}:${seconds}`;
}

export function duration(ms) {
    const total = Math.max(0, Math.round((Number(ms) || 0) / 1000));
    if (total < 60) return `${total} s`;
    const minutes = Math.floor(total / 60);
    if (minutes < 60) return `${minutes} min ${String(total % 60).padStart(2, '0')} s`;
    return `${Math.floor(minutes / 60)} h ${String(minutes % 60).padStart(2, '0')} min`;
}
