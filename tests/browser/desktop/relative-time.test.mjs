// The pages' relative-time rule, as a pure function with the time injected.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { timeAgo } from '../../../frontend/src/lib/timeago.js';

const NOW = Date.parse('2024-08-13T12:00:00Z');
const before = (seconds) => new Date(NOW - seconds * 1000).toISOString();

test('relative times follow the rule at each boundary', () => {
  const cases = [
    // unset or unreadable times
    [undefined, '-'],
    ['', '-'],
    ['0001-01-01T00:00:00Z', '-'],
    ['000', '-'],
    ['yesterday', '-'],
    // seconds, rounded to the nearest
    [before(0), '0s ago'],
    [before(59.4), '59s ago'],
    [before(59.5), '1:00 ago'],
    // minutes and seconds below ten minutes
    [before(61), '1:01 ago'],
    [before(599), '9:59 ago'],
    // then whole units, rounded to the nearest
    [before(600), '10m ago'],
    [before(629), '10m ago'],
    [before(630), '11m ago'],
    [before(3599), '60m ago'],
    [before(3600), '1h ago'],
    [before(5399), '1h ago'],
    [before(5400), '2h ago'],
    [before(86399), '24h ago'],
    [before(86400), '1d ago'],
    [before(604799), '7d ago'],
    // a week and more: the date
    [before(604800), '2024/08/06'],
    ['2023-01-02T12:00:00Z', '2023/01/02'],
    // the agent's own forms: nine fractional digits, an offset
    ['2024-08-13T11:59:50.123456789Z', '10s ago'],
    ['2024-08-13T13:59:30+02:00', '30s ago'],
    // a clock slightly ahead of ours
    ['2024-08-13T12:00:05Z', '0s ago'],
  ];
  for (const [text, expected] of cases) {
    assert.equal(timeAgo(text, NOW), expected, `timeAgo(${JSON.stringify(text)})`);
  }
});

test('old times show the local date, not the UTC one', () => {
  const zone = process.env.TZ;
  try {
    process.env.TZ = 'Asia/Tokyo'; // UTC+9: 20:00 UTC is already the next day
    assert.equal(timeAgo('2024-08-01T20:00:00Z', NOW), '2024/08/02');
    process.env.TZ = 'America/New_York'; // UTC-4 in summer: 02:00 UTC is still the day before
    assert.equal(timeAgo('2024-08-01T02:00:00Z', NOW), '2024/07/31');
  } finally {
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
  }
});
