import { act, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { LevelMeter, meterFill } from '../../src/components/LevelMeter.jsx';
import { ShortcutRecorder } from '../../src/components/ShortcutRecorder.jsx';
import { uses24Hour, setUse24Hour } from '../../src/lib/format.js';
import { settingDefaults } from '../../src/lib/settings.js';
import { GeneralSection } from '../../src/settings/GeneralSection.jsx';
import {
  acceleratorKeyCodes,
  acceleratorToKeycaps,
  eventToAccelerator,
  heldModifierLabels,
  keyCodeToAcceleratorKey,
} from '../../src/settings/shortcut.js';
import { apiPortOf, audioValues, generalValues } from '../../src/settings/values.js';
import { installCore, settle } from './core.js';

const press = (code, mods = {}, key = code) => ({ code, key, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...mods });

function asMac(yes) {
  vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(yes ? 'Mozilla/5.0 (Macintosh; Intel Mac OS X)' : 'Mozilla/5.0 (X11; Linux x86_64)');
}
afterEach(() => vi.restoreAllMocks());

describe('shortcut helpers', () => {
  test('eventToAccelerator', () => {
    const cases = [
      [press('KeyR', {}, 'r'), null],
      [press('ShiftLeft', { shiftKey: true }, 'Shift'), null],
      [press('ControlLeft', { ctrlKey: true }, 'Control'), null],
      [press('MetaRight', { metaKey: true }, 'Meta'), null],
      [press('KeyR', { metaKey: true, shiftKey: true }, 'R'), 'CmdOrCtrl+Shift+R'],
      [press('KeyR', { ctrlKey: true, shiftKey: true }, 'R'), 'CmdOrCtrl+Shift+R'],
      [press('F5', { ctrlKey: true, altKey: true }), 'CmdOrCtrl+Alt+F5'],
      [press('Numpad7', { shiftKey: true }, 'Home'), 'Shift+num7'],
      [press('Digit1', { altKey: true, shiftKey: true }, '!'), 'Shift+Alt+1'],
      [press('Minus', { ctrlKey: true }, '-'), 'CmdOrCtrl+-'],
      [press('ArrowUp', { ctrlKey: true, shiftKey: true, altKey: true }), 'CmdOrCtrl+Shift+Alt+Up'],
      [press('IntlBackslash', { ctrlKey: true }), null],
      [press('NumpadAdd', { ctrlKey: true }), null],
    ];
    for (const [event, want] of cases) expect(eventToAccelerator(event), JSON.stringify(event)).toBe(want);
  });

  test('keyCodeToAcceleratorKey', () => {
    const cases = {
      KeyA: 'A', Digit0: '0', Numpad9: 'num9', F1: 'F1', F12: 'F12', F24: 'F24', Space: 'Space', Enter: 'Enter',
      Tab: 'Tab', Backspace: 'Backspace', Delete: 'Delete', Escape: 'Escape', Home: 'Home', End: 'End',
      PageUp: 'PageUp', PageDown: 'PageDown', ArrowDown: 'Down', ArrowLeft: 'Left', ArrowRight: 'Right',
      Equal: '=', BracketLeft: '[', BracketRight: ']', Backslash: '\\', Semicolon: ';', Quote: "'", Comma: ',',
      Period: '.', Slash: '/', Backquote: '`',
      F100: null, NumpadEnter: null, Numpad10: null, ShiftLeft: null, CapsLock: null, '': null,
    };
    for (const [code, want] of Object.entries(cases)) expect(keyCodeToAcceleratorKey(code), code).toBe(want);
  });

  test('labels and caps outside macOS and on it', () => {
    asMac(false);
    expect(acceleratorToKeycaps('CmdOrCtrl+Shift+R')).toEqual([
      { label: 'Ctrl', modifier: true },
      { label: 'Shift', modifier: true },
      { label: 'R', modifier: false },
    ]);
    expect(heldModifierLabels(press('', { metaKey: true, altKey: true }))).toEqual(['Ctrl', 'Alt']);
    asMac(true);
    expect(acceleratorToKeycaps('CmdOrCtrl+Shift+R').map((c) => c.label)).toEqual(['⌘', '⇧', 'R']);
    expect(heldModifierLabels(press('', { ctrlKey: true, shiftKey: true, altKey: true }))).toEqual(['⌘', '⇧', '⌥']);
  });

  test('every named code is one the browser has', () => {
    const codes = acceleratorKeyCodes();
    expect(new Set(codes).size).toBe(codes.length);
    for (const code of codes) expect(keyCodeToAcceleratorKey(code), code).not.toBeNull();
  });
});

describe('ShortcutRecorder', () => {
  const mount = (value = 'CmdOrCtrl+Shift+R') => {
    const onChange = vi.fn();
    const outside = vi.fn();
    window.addEventListener('keydown', outside);
    render(<ShortcutRecorder value={value} onChange={onChange} />);
    const button = document.querySelector('.shortcut-button');
    return { onChange, outside, button, caps: () => [...button.querySelectorAll('kbd')].map((k) => k.textContent) };
  };

  test('captures before the page, shows held modifiers, takes a full shortcut', () => {
    asMac(false);
    const { onChange, outside, button, caps } = mount();
    expect(caps()).toEqual(['Ctrl', 'Shift', 'R']);
    fireEvent.click(button);
    expect(button.classList.contains('shortcut-capturing')).toBe(true);
    expect(button.textContent).toBe('Press shortcut...');
    fireEvent.keyDown(window, press('KeyR', {}, 'r'));
    expect(caps()).toEqual([]);
    fireEvent.keyDown(window, press('ControlLeft', { ctrlKey: true }, 'Control'));
    fireEvent.keyDown(window, press('ShiftLeft', { ctrlKey: true, shiftKey: true }, 'Shift'));
    expect(caps()).toEqual(['Ctrl', 'Shift']);
    fireEvent.keyUp(window, press('ShiftLeft', { ctrlKey: true }, 'Shift'));
    expect(caps()).toEqual(['Ctrl']);
    fireEvent.keyDown(window, press('KeyK', { ctrlKey: true, shiftKey: true }, 'K'));
    expect(onChange).toHaveBeenCalledWith('CmdOrCtrl+Shift+K');
    expect(outside).not.toHaveBeenCalled();
    expect(button.classList.contains('shortcut-capturing')).toBe(false);
  });

  test('Escape keeps the old value, also with modifiers held; a press outside ends capture', () => {
    const { onChange, button } = mount();
    fireEvent.click(button);
    fireEvent.keyDown(window, press('Escape', { ctrlKey: true, shiftKey: true }, 'Escape'));
    expect(onChange).not.toHaveBeenCalled();
    expect(button.classList.contains('shortcut-capturing')).toBe(false);
    fireEvent.click(button);
    fireEvent.mouseDown(document.body);
    expect(button.classList.contains('shortcut-capturing')).toBe(false);
    render(<ShortcutRecorder value="" />);
    expect(screen.getByText('No shortcut set')).toBeTruthy();
  });
});

describe('section values and the port rule', () => {
  test('from get_settings maps', () => {
    expect(audioValues({})).toEqual({ inputDevice: 'default', recordSystemAudio: true });
    expect(audioValues({ input_device: '', record_system_audio: 'TRUE' })).toEqual({ inputDevice: 'default', recordSystemAudio: false });
    expect(audioValues({ input_device: 'Mic (2)', record_system_audio: 'true' })).toEqual({ inputDevice: 'Mic (2)', recordSystemAudio: true });

    const seeded = generalValues(settingDefaults);
    expect(seeded).toEqual({
      autoTranscribe: true,
      autoSummary: true,
      keepAudioFiles: true,
      showRecorderOnStart: true,
      globalShortcutEnabled: true,
      use24Hour: true,
      shortcut: 'CmdOrCtrl+Shift+R',
      autoSummaryTemplate: 'general',
    });
    expect(generalValues({})).toEqual(seeded);
    expect(
      generalValues({ auto_transcribe: 'false', auto_summary: '', keep_audio_files: 'yes', time_format: '12h', global_shortcut_key: '', auto_summary_template: 'action_items' }),
    ).toMatchObject({ autoTranscribe: false, autoSummary: false, keepAudioFiles: false, use24Hour: false, shortcut: 'CmdOrCtrl+Shift+R', autoSummaryTemplate: 'action_items' });
    expect(generalValues({ time_format: '24 h' }).use24Hour).toBe(true);
  });

  test('apiPortOf', () => {
    const cases = [['9876', 9876], ['', 9876], ['0', 9876], ['abc', 9876], [' 9900 ', 9900], ['70000', 70000], ['-1', -1]];
    for (const [text, port] of cases) expect(apiPortOf(text), text).toBe(port);
  });
});

describe('LevelMeter', () => {
  test('width follows round(level × 100) and the gradient spans the track', () => {
    const cases = [[0, 0], [0.004, 0], [0.256, 26], [0.5, 50], [1, 100], [1.7, 100], [-1, 0], [Number.NaN, 0]];
    for (const [level, percent] of cases) expect(meterFill(level).percent, String(level)).toBe(percent);
    render(<LevelMeter level={0.5} />);
    const fill = document.querySelector('.level-meter-fill');
    expect(fill.style.width).toBe('50%');
    expect(fill.style.backgroundSize).toBe('200% 100%');
    const gradient = fill.style.backgroundImage;
    expect(gradient).toContain('var(--color-success) 60%');
    expect(gradient).toContain('var(--color-warning) 80%');
    expect(gradient).toContain('var(--color-danger) 100%');
  });
});

describe('General section', () => {
  test('stores at once, reloads the shortcut after its store and shows the failure', async () => {
    const stored = [];
    let refuse = 'Failed to register shortcut: taken';
    const c = installCore({
      get_settings: () => ({ ...settingDefaults, auto_summary_template: 'gone', time_format: '12h' }),
      get_templates: () => [{ id: 1, slug: 'general', name: 'General' }],
      update_setting: (a) => {
        stored.push([a.key, a.value]);
      },
      reload_global_shortcut: () => {
        if (refuse) throw refuse;
      },
    });
    setUse24Hour(true);
    render(<GeneralSection />);
    await settle(act);
    expect(screen.getByText('Selected template not found')).toBeTruthy();
    const switchOf = (label) => screen.getByText(label).closest('label').querySelector('[role="switch"]');

    fireEvent.click(switchOf('24-hour time'));
    expect(uses24Hour()).toBe(true);
    fireEvent.click(switchOf('24-hour time'));
    expect(uses24Hour()).toBe(false);
    await settle(act);
    expect(screen.getByText('Dates shown as month/day/year, times in 12-hour format with AM/PM.')).toBeTruthy();

    fireEvent.click(switchOf('Global shortcut'));
    await settle(act);
    fireEvent.click(switchOf('Global shortcut'));
    await settle(act);
    expect(document.querySelector('.shortcut-error').textContent).toBe('Failed to register shortcut: taken');
    refuse = null;
    fireEvent.click(switchOf('Global shortcut'));
    await settle(act);
    fireEvent.click(switchOf('Global shortcut'));
    await settle(act);
    expect(document.querySelector('.shortcut-error')).toBeNull();
    expect(stored).toEqual([
      ['time_format', '24h'],
      ['time_format', '12h'],
      ['global_shortcut_enabled', 'false'],
      ['global_shortcut_enabled', 'true'],
      ['global_shortcut_enabled', 'false'],
      ['global_shortcut_enabled', 'true'],
    ]);
    // Each reload follows its store.
    const order = c.names().filter((n) => n === 'update_setting' || n === 'reload_global_shortcut');
    expect(order.slice(-2)).toEqual(['update_setting', 'reload_global_shortcut']);
  });
});

describe('model cards', () => {
  test('a progress event that comes after the answer brings no bar back', async () => {
    const { ModelSections } = await import('../../src/settings/ModelSections.jsx');
    const { deferred } = await import('./core.js');
    const answer = deferred();
    const record = { id: 'whisper-tiny-en', model_type: 'transcription', display_name: 'Tiny (English)', file_size_bytes: 75000000, status: 'available', is_selected: false, metadata: '{"description":"Fast"}' };
    let status = 'available';
    const c = installCore({
      get_models: () => [{ ...record, status }],
      download_llama_server: () => {
        throw 'offline';
      },
      download_model: () => answer.promise,
    });
    render(<ModelSections />);
    await settle(act);
    expect(screen.getByText('Not installed')).toBeTruthy();
    fireEvent.click(document.querySelector('[data-model="whisper-tiny-en"] button'));
    await settle(act);
    expect(screen.getByText('Downloading').closest('button').disabled).toBe(true);
    expect(document.querySelector('.model-row .progress')).toBeNull();
    c.emit('model-download-progress', { model_id: record.id, downloaded_bytes: 10, total_bytes: 100, progress: 0.1 });
    await settle(act);
    expect(document.querySelector('.model-row .progress-fill').style.width).toBe('10%');
    status = 'ready';
    answer.resolve(null);
    await settle(act);
    c.emit('model-download-progress', { model_id: record.id, downloaded_bytes: 100, total_bytes: 100, progress: 1 });
    await settle(act);
    expect(document.querySelector('.model-row .progress')).toBeNull();
    expect(screen.getByText('Use')).toBeTruthy();
  });
});

describe('failures shown where they were started', () => {
  test.each([
    ['the engine\'s Download', 'ModelSections', '.settings-engine', 'Download', 'download_llama_server',
      'Failed to download llama-server: no checksum is configured for llama-b8122-bin-ubuntu-x64.tar.gz'],
    ['a model\'s Download', 'ModelSections', '[data-model="whisper-tiny-en"]', 'Download', 'download_model',
      'Download failed with status: 404 Not Found'],
    ['Open Logs', 'AboutSection', '.settings-about', 'Open Logs', 'open_log_directory',
      'No application could open the log folder /home/u/.local/share/app.parlowen.Parlowen/logs'],
  ])('%s shows its failure in its card, and a new try clears it', async (_, module, card, label, command, failure) => {
    const file = module === 'ModelSections' ? '../../src/settings/ModelSections.jsx' : '../../src/settings/AboutSection.jsx';
    const { [module]: Section } = await import(file);
    const { deferred } = await import('./core.js');
    let answer = null;
    installCore({
      get_models: () => [{ id: 'whisper-tiny-en', model_type: 'transcription', display_name: 'Tiny (English)', status: 'error', is_selected: false, metadata: null }],
      'plugin:app|version': () => '1.5.1',
      [command]: () => {
        if (answer) return answer.promise;
        throw failure;
      },
    });
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const scrolled = [];
    Element.prototype.scrollIntoView = function scrollIntoView() {
      scrolled.push(this);
    };
    render(<Section />);
    await settle(act);
    const button = () => [...document.querySelectorAll(`${card} button`)].find((b) => b.textContent === label);
    const box = () => document.querySelector(`${card} .settings-error-box`);
    expect(box()).toBeNull();
    fireEvent.click(button());
    await settle(act);
    expect(box().textContent).toBe(failure);
    expect(box().getAttribute('role')).toBe('alert');
    // The log folder's failure is the core's to log (once, as a warning); its box, at the
    // page's foot, is brought into view.
    const logs = module === 'AboutSection';
    expect(logged.mock.calls.length > 0).toBe(!logs);
    expect(scrolled.includes(box())).toBe(logs);
    delete Element.prototype.scrollIntoView;
    answer = deferred();
    fireEvent.click(button());
    await settle(act);
    expect(box()).toBeNull();
    answer.resolve(null);
    await settle(act);
    expect(box()).toBeNull();
  });
});

describe('templates across the page', () => {
  test('a template added, renamed or deleted in Summary Templates is offered at once by General', async () => {
    const { TemplatesSection } = await import('../../src/settings/TemplatesSection.jsx');
    let list = [{ id: 1, slug: 'general', name: 'General', is_default: true, system_prompt: 'p {transcript}' }];
    installCore({
      get_settings: () => ({ ...settingDefaults }),
      get_templates: () => list,
      create_template: ({ name, systemPrompt }) => {
        const t = { id: 2, slug: 'standup', name, system_prompt: systemPrompt, is_default: false };
        list = [...list, t];
        return t;
      },
      update_template: ({ id, name }) => {
        list = list.map((t) => (t.id === id ? { ...t, name } : t));
      },
      delete_template: ({ id }) => {
        list = list.filter((t) => t.id !== id);
      },
    });
    render(
      <>
        <TemplatesSection />
        <GeneralSection />
      </>,
    );
    await settle(act);
    const offered = () => [...document.querySelectorAll('.template-select option')].map((o) => o.textContent);
    expect(offered()).toEqual(['General']);

    fireEvent.click(screen.getByText('Add Template'));
    fireEvent.input(screen.getByPlaceholderText('Template name'), { target: { value: 'Standup' } });
    fireEvent.input(screen.getByPlaceholderText(/Enter the prompt template/), { target: { value: 'Sum up {transcript}' } });
    fireEvent.click(screen.getByText('Save'));
    await settle(act);
    expect(offered()).toEqual(['General', 'Standup']);

    fireEvent.click(document.querySelector('.template-row[data-slug="standup"] [aria-label="Edit template"]'));
    fireEvent.input(screen.getByPlaceholderText('Template name'), { target: { value: 'Daily' } });
    fireEvent.click(screen.getByText('Save'));
    await settle(act);
    expect(offered()).toEqual(['General', 'Daily']);

    fireEvent.click(document.querySelector('.template-row[data-slug="standup"] .template-delete'));
    await settle(act);
    expect(offered()).toEqual(['General']);
  });

  test('the form says why it cannot save, and that a built-in template\'s edit lasts until the next start or reset', async () => {
    const { TemplatesSection } = await import('../../src/settings/TemplatesSection.jsx');
    const list = [
      { id: 1, slug: 'project_discussion', name: 'Project Discussion', is_default: true, system_prompt: 'p {transcript}' },
      { id: 5, slug: 'standup', name: 'Standup', is_default: false, system_prompt: 's {transcript}' },
    ];
    let failure = 'Database error: UNIQUE constraint failed: summary_templates.slug';
    installCore({
      get_templates: () => list,
      create_template: () => {
        throw failure;
      },
      update_template: () => {
        throw 'Database error: database is locked';
      },
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    render(<TemplatesSection />);
    await settle(act);
    const note = 'A built-in template: changes to it last only until Parlowen starts again or Reset Defaults is used.';
    const save = () => screen.getByText('Save').closest('button');
    const box = () => document.querySelector('.template-editor .settings-error-box')?.textContent ?? null;
    const type = (placeholder, value) => fireEvent.input(screen.getByPlaceholderText(placeholder), { target: { value } });

    // A built-in's editor says so before any change; a template of the user's does not.
    fireEvent.click(document.querySelector('.template-row[data-slug="project_discussion"] [aria-label="Edit template"]'));
    expect(document.querySelector('.template-editor').textContent).toContain(note);
    fireEvent.click(screen.getByText('Save'));
    await settle(act);
    expect(box()).toBe('Database error: database is locked');
    expect(document.querySelector('.template-editor')).not.toBeNull();
    fireEvent.click(document.querySelector('.template-row[data-slug="standup"] [aria-label="Edit template"]'));
    expect(document.querySelector('.template-editor').textContent).not.toContain('built-in');
    expect(box()).toBeNull();

    // A new template named like another (case aside) is refused before the core is asked.
    fireEvent.click(screen.getByText('Add Template'));
    type('Template name', 'project discussion');
    type(/Enter the prompt template/, 'Sum up {transcript}');
    expect(document.querySelector('.template-taken').textContent).toBe('A template with this name already exists.');
    expect(save().disabled).toBe(true);
    // A clash the page could not see (added elsewhere meanwhile) reads the same, not SQLite's text.
    type('Template name', 'Retro');
    expect(document.querySelector('.template-taken')).toBeNull();
    fireEvent.click(save());
    await settle(act);
    expect(box()).toBe('A template with this name already exists.');
    failure = 'Database error: disk I/O error';
    fireEvent.click(save());
    await settle(act);
    expect(box()).toBe('Database error: disk I/O error');
  });
});
