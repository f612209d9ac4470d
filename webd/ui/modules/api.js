// The one way the page talks to the daemon. POST and DELETE carry the CSRF token, GET never does;
// a refusal is an ApiError whose message is the daemon's text, whole.
let csrf = '';
let reportConnection = () => {};

export class ApiError extends Error {
  // kind: "unauthorized" (401), "signedOut" (a 401 of a route that needs the account),
  // "unreachable" (no answer), "locked" (423), "refused" (any other refusal) or "notJson" (an
  // answer the page cannot read).
  constructor(kind, status, message) {
    super(message);
    this.kind = kind;
    this.status = status;
  }
}

// Told "unauthorized" or "unreachable" whenever a request meets either, "ok" when one is answered.
export function onConnection(f) {
  reportConnection = f;
}

function readMetaCsrf() {
  const meta = document.querySelector('meta[name="quarn-csrf"]');
  return (meta?.getAttribute('content') ?? '').trim();
}

async function fetchCsrf() {
  const answer = await request('GET', '/api/csrf');
  if (typeof answer.csrf === 'string') return answer.csrf;
  return typeof answer.token === 'string' ? answer.token : '';
}

export async function initCsrf() {
  csrf = readMetaCsrf();
  if (!csrf) csrf = await fetchCsrf();
}

// Reads the token again; true when it changed, which means the daemon was restarted.
export async function csrfChanged() {
  const now = await fetchCsrf();
  const changed = now !== csrf;
  csrf = now;
  return changed;
}

function readAnswer(status, contentType, text) {
  let value;
  if (/^application\/json/i.test(contentType)) {
    try {
      value = JSON.parse(text);
    } catch {
      value = undefined;
    }
  }
  if (status < 200 || status > 299) {
    const message = value && typeof value.error === 'string' ? value.error : text;
    throw new ApiError(status === 423 ? 'locked' : 'refused', status, message);
  }
  if (value === undefined) {
    if (text === '') return {};
    throw new ApiError('notJson', status, text);
  }
  return value;
}

export async function request(method, path, body) {
  const init = { method, credentials: 'same-origin', headers: {} };
  if (method === 'POST' || method === 'DELETE') init.headers['x-quarn-csrf'] = csrf;
  if (method === 'POST') {
    init.headers['content-type'] = 'application/json';
    init.body = JSON.stringify(body ?? {});
  }
  let res;
  let text;
  try {
    res = await fetch(path, init);
    text = await res.text();
  } catch {
    reportConnection('unreachable');
    throw new ApiError('unreachable', 0, '');
  }
  if (res.status === 401) {
    // A route that needs the account answers 401 with "signedOut": the page itself is still
    // authorized, and the refusal is the route's own.
    const refusal = signedOutRefusal(res.headers.get('content-type') ?? '', text);
    if (refusal) {
      reportConnection('ok');
      throw refusal;
    }
    reportConnection('unauthorized');
    throw new ApiError('unauthorized', 401, '');
  }
  reportConnection('ok');
  return readAnswer(res.status, res.headers.get('content-type') ?? '', text);
}

function signedOutRefusal(contentType, text) {
  if (!/^application\/json/i.test(contentType)) return null;
  try {
    const v = JSON.parse(text);
    if (v && v.signedOut === true) return new ApiError('signedOut', 401, typeof v.error === 'string' ? v.error : '');
  } catch {
    // Not the route's refusal.
  }
  return null;
}

// Posts bytes as they are, typed `type` (a logo, say); the answer is read as any other.
export async function postBytes(path, bytes, type) {
  let res;
  let text;
  try {
    res = await fetch(path, { method: 'POST', credentials: 'same-origin', headers: { 'x-quarn-csrf': csrf, 'content-type': type }, body: bytes });
    text = await res.text();
  } catch {
    reportConnection('unreachable');
    throw new ApiError('unreachable', 0, '');
  }
  if (res.status === 401) {
    reportConnection('unauthorized');
    throw new ApiError('unauthorized', 401, '');
  }
  reportConnection('ok');
  return readAnswer(res.status, res.headers.get('content-type') ?? '', text);
}

export const get = (path) => request('GET', path);
export const post = (path, body) => request('POST', path, body);
export const del = (path) => request('DELETE', path);

// Streams one browser file to the daemon's staging folder; onProgress(sent, total) as it goes.
export function uploadFile(file, onProgress) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', '/api/host/upload?name=' + encodeURIComponent(file.name));
    xhr.setRequestHeader('x-quarn-csrf', csrf);
    xhr.setRequestHeader('content-type', 'application/octet-stream');
    xhr.upload.onprogress = (e) => onProgress?.(e.loaded, e.lengthComputable ? e.total : file.size);
    xhr.onerror = () => {
      reportConnection('unreachable');
      reject(new ApiError('unreachable', 0, ''));
    };
    xhr.onload = () => {
      if (xhr.status === 401) {
        reportConnection('unauthorized');
        reject(new ApiError('unauthorized', 401, ''));
        return;
      }
      try {
        resolve(readAnswer(xhr.status, xhr.getResponseHeader('content-type') ?? '', xhr.responseText));
      } catch (e) {
        reject(e);
      }
    };
    xhr.send(file);
  });
}
