import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expect, test } from 'vitest';
import { settingDefaults, settingKeys } from '../../src/lib/settings.js';

// The settings table of the core, { key: default }, in its seeding order.
function coreSettings() {
  const header = join(dirname(fileURLToPath(import.meta.url)), '../../../src/db/settings.h');
  const text = readFileSync(header, 'utf8');
  const byName = {};
  for (const m of text.matchAll(/constexpr Setting (k\w+)\{"([^"]*)", "([^"]*)", Rule::\w+\};/g)) {
    byName[m[1]] = [m[2], m[3]];
  }
  const all = text.match(/kAll\[\] = \{([^}]*)\}/)[1].match(/k\w+/g);
  return Object.fromEntries(all.map((name) => byName[name]));
}

test('the UI knows the same settings and defaults as the core', () => {
  const core = coreSettings();
  expect(Object.keys(core)).toHaveLength(15);
  expect(Object.values(settingKeys).sort()).toEqual(Object.keys(core).sort());
  expect(settingDefaults).toEqual(core);
});
