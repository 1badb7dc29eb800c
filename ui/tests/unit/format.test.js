import { afterEach, describe, expect, test } from 'vitest';
import {
  formatDate, formatDateTime, formatDuration, formatPlaybackTime, formatSegmentTime, formatSize, parseMetadata,
  parseTimestamp, setUse24Hour,
} from '../../src/lib/format.js';

const zone = process.env.TZ;
afterEach(() => {
  process.env.TZ = zone;
  setUse24Hour(true);
});

test.each([
  [59.9, '00:59'],
  [0, '00:00'],
  [3600, '01:00:00'],
  [3725, '01:02:05'],
  [36000 + 61, '10:01:01'],
])('formatDuration(%s) is %s', (seconds, text) => expect(formatDuration(seconds)).toBe(text));

test.each([
  [65.4, '1:05'],
  [0, '0:00'],
  [3725, '62:05'],
])('formatPlaybackTime(%s) is %s', (seconds, text) => expect(formatPlaybackTime(seconds)).toBe(text));

test.each([
  [61999, '1:01'],
  [999, '0:00'],
])('formatSegmentTime(%s) is %s', (ms, text) => expect(formatSegmentTime(ms)).toBe(text));

test.each([
  [999999, '999999 B'],
  [0, '0 B'],
  [1000000, '1 MB'],
  [1500000, '2 MB'],
  [999999999, '1000 MB'],
  [2100000000, '2.1 GB'],
  [null, ''],
  [undefined, ''],
])('formatSize(%s) is "%s"', (bytes, text) => expect(formatSize(bytes)).toBe(text));

test.each([null, undefined, '', '{', '[1]', '5', 'null'])('parseMetadata(%j) is {}', (text) =>
  expect(parseMetadata(text)).toEqual({}),
);

test('parseMetadata reads an object', () => {
  expect(parseMetadata('{"tier":"fast","ram":"4 GB"}')).toEqual({ tier: 'fast', ram: '4 GB' });
});

// Each text in Europe/Berlin and UTC, with 24 and 12 hours.
const cases = [
  // The database's own form means UTC, whatever the page's zone.
  ['2026-01-05 14:03:00', { 'Europe/Berlin': ['05/01/2026, 15:03', '01/05/2026, 3:03 PM'], UTC: ['05/01/2026, 14:03', '01/05/2026, 2:03 PM'] }],
  ['2026-07-01 22:30:15.250', { 'Europe/Berlin': ['02/07/2026, 00:30', '07/02/2026, 12:30 AM'], UTC: ['01/07/2026, 22:30', '07/01/2026, 10:30 PM'] }],
  // RFC 3339 texts keep their own offset.
  ['2026-01-05T14:03:00+01:00', { 'Europe/Berlin': ['05/01/2026, 14:03', '01/05/2026, 2:03 PM'], UTC: ['05/01/2026, 13:03', '01/05/2026, 1:03 PM'] }],
  ['2026-03-09T23:59:00-05:00', { 'Europe/Berlin': ['10/03/2026, 05:59', '03/10/2026, 5:59 AM'], UTC: ['10/03/2026, 04:59', '03/10/2026, 4:59 AM'] }],
  ['2026-01-05T12:00:00Z', { 'Europe/Berlin': ['05/01/2026, 13:00', '01/05/2026, 1:00 PM'], UTC: ['05/01/2026, 12:00', '01/05/2026, 12:00 PM'] }],
];

describe.each(['Europe/Berlin', 'UTC'])('in %s', (tz) => {
  test.each(cases)('formatDateTime and formatDate of %s', (text, expected) => {
    process.env.TZ = tz;
    const [h24, h12] = expected[tz];
    setUse24Hour(true);
    expect(formatDateTime(text)).toBe(h24);
    expect(formatDate(text)).toBe(h24.split(',')[0]);
    setUse24Hour(false);
    expect(formatDateTime(text)).toBe(h12);
    expect(formatDate(text)).toBe(h12.split(',')[0]);
  });

  test('the database form is read as UTC', () => {
    process.env.TZ = tz;
    expect(parseTimestamp('2026-01-05 14:03:00').toISOString()).toBe('2026-01-05T14:03:00.000Z');
  });
});
