// The calls of the state last drawn, by id: the history and the selected call look them up.
export let currentCalls = new Map();

export function keepCalls(calls) {
    currentCalls = new Map(calls.map((call) => [call.id, call]));
}
