// Markup as htm templates over Preact: every value goes in as a text node or an attribute, escaped.
import { h, render, Fragment } from './preact.mjs';
import htm from './htm.mjs';

export { useState, useEffect, useLayoutEffect, useRef, useMemo, useCallback, useReducer } from './hooks.mjs';
export { h, render, Fragment };
export const html = htm.bind(h);

// An outside address as a link only when it is http(s); anything else stays text.
export function safeHref(url) {
  try {
    const u = new URL(String(url), location.href);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null;
  } catch {
    return null;
  }
}
