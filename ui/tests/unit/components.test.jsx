import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, expect, test, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/preact';
import { Pause, Play } from 'lucide-preact';
import { Button, CopyButton, IconButton, Progress, TextArea, TextInput, TitleBar, ToggleSwitch } from '../../src/components/components.jsx';

afterEach(() => vi.useRealTimers());

test('a loading button shows a spinner and is disabled', () => {
  render(<Button loading>Save</Button>);
  const b = screen.getByRole('button', { name: /Save/ });
  expect(b.disabled).toBe(true);
  expect(b.querySelector('.spinner-sm')).not.toBeNull();
});

test.each([
  [{ label: 'API  port\tnumber' }, 'api-port-number'],
  [{ label: 'Port', id: 'given' }, 'given'],
])('a field %j has the id %s', (props, id) => {
  for (const Field of [TextInput, TextArea]) {
    const { container, unmount } = render(<Field {...props} />);
    const control = container.querySelector('input, textarea');
    expect([control.id, container.querySelector('label').htmlFor]).toEqual([id, id]);
    unmount();
  }
});

test.each([
  [50, 100, '50%', '50%'],
  [150, 100, '100%', '100%'],
  [-5, 100, '0%', '0%'],
  [1, 3, '33.33', '33%'],
])('progress %s of %s', (value, max, width, shown) => {
  const { container } = render(<Progress value={value} max={max} label="Downloading" />);
  expect(container.querySelector('.progress-fill').style.width.startsWith(width)).toBe(true);
  expect(container.querySelector('.progress-label').textContent).toBe(`Downloading${shown}`);
});

test('a switch reports the opposite of its value', () => {
  const change = vi.fn();
  render(<ToggleSwitch checked label="24-hour time" onChange={change} />);
  fireEvent.click(screen.getByRole('switch'));
  expect(change).toHaveBeenCalledWith(false);
});

test('no title bar outside macOS', () => {
  const { container } = render(<TitleBar />);
  expect(container.innerHTML).toBe('');
});

test('copy: "Copied" for 2 s', async () => {
  vi.useFakeTimers();
  const writeText = vi.fn(() => Promise.resolve());
  Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
  render(<CopyButton text="the transcript" />);
  await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copy' })));
  expect(writeText).toHaveBeenCalledWith('the transcript');
  expect(screen.getByRole('button').textContent).toBe('Copied');
  act(() => vi.advanceTimersByTime(1999));
  expect(screen.getByRole('button').textContent).toBe('Copied');
  act(() => vi.advanceTimersByTime(1));
  expect(screen.getByRole('button').textContent).toBe('Copy');
});

test('a button that swaps under the pointer keeps one element and a tooltip the page draws', () => {
  const { rerender, container } = render(<IconButton icon={Pause} tooltip="Pause" liveTooltip />);
  const button = container.querySelector('button');
  expect([button.getAttribute('title'), button.dataset.tooltip, button.getAttribute('aria-label')]).toEqual([null, 'Pause', 'Pause']);
  rerender(<IconButton icon={Play} tooltip="Resume" liveTooltip />);
  expect(container.querySelector('button')).toBe(button);
  expect([button.dataset.tooltip, button.getAttribute('aria-label')]).toEqual(['Resume', 'Resume']);
  rerender(<IconButton icon={Play} tooltip="Resume" />);
  expect([button.getAttribute('title'), button.dataset.tooltip]).toEqual(['Resume', undefined]);
});

test("the shell paints a page's window in the pages' background colour before the page does", () => {
  const css = readFileSync(join(__dirname, '../../src/styles/globals.css'), 'utf8');
  const shell = readFileSync(join(__dirname, '../../../src/shell/app.cpp'), 'utf8');
  const hex = css.match(/--page-bg: #([0-9a-f]{6});/)[1];
  const rgb = [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));
  const painted = shell.match(/GdkRGBA page\{(\d+) \/ 255\.0, (\d+) \/ 255\.0, (\d+) \/ 255\.0, 1\}/);
  expect(painted && painted.slice(1).map(Number)).toEqual(rgb);
});
