// Small helpers that every part of the page draws with.

export const $ = (id) => document.getElementById(id);

export function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
}

export function show(node, visible) {
    if (node.hidden === visible) node.hidden = !visible;
}

// Writing a text, even the same one, makes the browser lay the page out again: write changes only.
export function setText(node, value) {
    if (node.textContent !== value) node.textContent = value;
}

export function setValue(control, value) {
    if (control.value !== value) control.value = value;
}
