// Outside text (a peer's, the hub's, a file's, another user's) as the page shows it: nothing in it
// can reorder, hide or break what is shown around it. Control characters (C0, DEL, C1), zero-width
// and direction marks (U+200B-U+200F), bidirectional embeddings, overrides and isolates
// (U+202A-U+202E, U+2066-U+2069) and U+FEFF show as "\u{hex}", as the command line and the window
// show them. A message's own line breaks stay with `lines`.
const UNSAFE = /[\u0000-\u001f\u007f-\u009f\u200b-\u200f\u202a-\u202e\u2066-\u2069\ufeff]/gu;
const shown = (c) => '\\u{' + c.codePointAt(0).toString(16) + '}';

export function outside(text, { lines = false } = {}) {
  if (text === null || text === undefined) return '';
  return String(text).replace(UNSAFE, (c) => (lines && c === '\n' ? c : shown(c)));
}
