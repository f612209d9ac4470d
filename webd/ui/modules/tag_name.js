// The handle rules as the daemon keeps them, so the claim dialog can tell what is wrong as one
// types: an optional leading "@" is dropped, ASCII letters are lowered, and what is left must be
// 3 to 32 of a-z, 0-9 and "_", starting with a letter. The answer is the handle, or the reason by
// its code ("empty", "invalid character", "too short", "too long", "must start with a letter").
export const TAG_MIN_LEN = 3;
export const TAG_MAX_LEN = 32;

export function normalizeTag(typed) {
  let s = String(typed ?? '');
  if (s.startsWith('@')) s = s.slice(1);
  if (!s) return { error: 'empty' };
  let name = '';
  for (const ch of s) {
    const c = ch >= 'A' && ch <= 'Z' ? ch.toLowerCase() : ch;
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c === '_')) return { error: 'invalid character' };
    name += c;
  }
  if (name.length < TAG_MIN_LEN) return { error: 'too short' };
  if (name.length > TAG_MAX_LEN) return { error: 'too long' };
  if (name[0] < 'a' || name[0] > 'z') return { error: 'must start with a letter' };
  return { tag: name };
}
