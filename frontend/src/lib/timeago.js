// Relative times on the pages ("12s ago", "3:05 ago", "42m ago", "2024/08/13").

const MINUTE = 60;
const HOUR = 3600;
const DAY = 86400;
const WEEK = 604800;

// The agent sends Go-style RFC 3339 times with up to nine fractional digits;
// not every JavaScript engine parses more than three, so they are cut there.
function parseTime(text) {
  return Date.parse(text.replace(/(\.\d{3})\d+/, '$1'));
}

function twoDigits(n) {
  return String(n).padStart(2, '0');
}

/**
 * The time since `text` (an RFC 3339 time) as shown on the pages, measured
 * at `now` (milliseconds since the epoch). An unset time ("0001-01-01...")
 * or an unreadable one gives "-".
 */
export function timeAgo(text, now = Date.now()) {
  if (typeof text !== 'string' || text === '' || text.startsWith('000')) return '-';
  const then = parseTime(text);
  if (Number.isNaN(then)) return '-';
  // A clock a little ahead of ours must not show a negative age.
  const s = Math.max(0, Math.round((now - then) / 1000));
  if (s < MINUTE) return `${s}s ago`;
  if (s < 10 * MINUTE) return `${Math.floor(s / MINUTE)}:${twoDigits(s % MINUTE)} ago`;
  if (s < HOUR) return `${Math.round(s / MINUTE)}m ago`;
  if (s < DAY) return `${Math.round(s / HOUR)}h ago`;
  if (s < WEEK) return `${Math.round(s / DAY)}d ago`;
  const date = new Date(then);
  return `${date.getFullYear()}/${twoDigits(date.getMonth() + 1)}/${twoDigits(date.getDate())}`;
}
