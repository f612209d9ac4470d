// The event socket: one per page, opened again 2000 ms after it closes. A message without "kind" is
// a progress event; "Tag" goes to the tag handling; any other kind is ignored.
export const REOPEN_MS = 2000;

export function openEvents({ onProgress, onTag, onOpen, onClose }) {
  let ws = null;
  let timer = null;
  let stopped = false;
  const connect = () => {
    const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    ws = new WebSocket(scheme + location.host + '/api/events');
    ws.onopen = () => onOpen?.();
    ws.onmessage = (m) => {
      let ev;
      try {
        ev = JSON.parse(m.data);
      } catch {
        return;
      }
      if (!ev || typeof ev !== 'object') return;
      const kind = ev.kind ?? 'Progress';
      if (kind === 'Progress') onProgress?.(ev);
      else if (kind === 'Tag') onTag?.(ev);
    };
    ws.onerror = () => ws.close();
    ws.onclose = () => {
      onClose?.();
      if (!stopped) timer = setTimeout(connect, REOPEN_MS);
    };
  };
  connect();
  return {
    close() {
      stopped = true;
      clearTimeout(timer);
      ws?.close();
    },
  };
}
