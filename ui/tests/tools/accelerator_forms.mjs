// Prints every accelerator text the settings page's shortcut recorder can write, one a line:
// each key code it names under each set of held modifiers. The core's tests read the list.
globalThis.window ??= globalThis;
const { acceleratorKeyCodes, eventToAccelerator } = await import('../../src/settings/shortcut.js');

const forms = new Set();
for (const code of acceleratorKeyCodes()) {
  for (let held = 1; held < 8; held += 1) {
    const accelerator = eventToAccelerator({
      code,
      key: code,
      ctrlKey: Boolean(held & 1),
      metaKey: false,
      shiftKey: Boolean(held & 2),
      altKey: Boolean(held & 4),
    });
    if (accelerator) forms.add(accelerator);
  }
}
process.stdout.write([...forms].join('\n') + '\n');
