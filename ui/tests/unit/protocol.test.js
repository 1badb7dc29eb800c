import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expect, test } from 'vitest';
import { events, sessionStatus, summaryStatus } from '../../src/lib/protocol.js';

// The string constants of a C++ header, by namespace: { '': [...], summary_status: [...] }.
function constants(relative) {
  const sources = join(dirname(fileURLToPath(import.meta.url)), '../../../src');
  const text = readFileSync(join(sources, relative), 'utf8');
  const found = {};
  let scope = [];
  for (const line of text.split('\n')) {
    const open = line.match(/^namespace ([\w:]+) \{/);
    if (open) scope.push(open[1]);
    else if (/^\}\s*\/\/ namespace/.test(line)) scope.pop();
    const value = line.match(/constexpr const char\* k\w+ = "([^"]*)";/);
    if (value) (found[scope.at(-1)] ??= []).push(value[1]);
  }
  return found;
}

test('the UI names the same events and statuses as the core', () => {
  const core = constants('events.h');
  expect(Object.values(events).sort()).toEqual(core['parlowen::events'].sort());
  expect(Object.values(summaryStatus).sort()).toEqual(core.summary_status.sort());
  expect(Object.values(sessionStatus).sort()).toEqual(constants('db/sessions.h').status.sort());
});
