// The agent's log as the log page shows it.

// The backend answers with this one line when the user may not read the log.
const CANNOT_READ = 'cannot read ';

/** {notice} when the lines say the log cannot be read, else {text}. */
export function logView(lines) {
  const list = Array.isArray(lines) ? lines : [];
  if (list.length === 1 && typeof list[0] === 'string' && list[0].startsWith(CANNOT_READ)) {
    return { notice: list[0], text: '' };
  }
  return { notice: '', text: list.join('\n') };
}
