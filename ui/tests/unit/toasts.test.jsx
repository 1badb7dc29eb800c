import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/preact';
import { ToastProvider, useToast } from '../../src/components/Toasts.jsx';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

let show;
function Grab() {
  show = useToast();
  return null;
}
const messages = () => screen.queryAllByRole('alert').map((t) => t.textContent);

test('each toast leaves 5 s after its own arrival', () => {
  render(<ToastProvider><Grab /></ToastProvider>);
  act(() => show('success', 'first'));
  act(() => vi.advanceTimersByTime(300));
  act(() => show('error', 'second'));
  act(() => vi.advanceTimersByTime(400));
  act(() => show('other', 'third'));
  expect(messages()).toEqual(['first', 'second', 'third']);
  const at = [[4299, ['first', 'second', 'third']], [1, ['second', 'third']], [299, ['second', 'third']], [1, ['third']], [399, ['third']], [1, []]];
  for (const [ms, left] of at) {
    act(() => vi.advanceTimersByTime(ms));
    expect(messages()).toEqual(left);
  }
});

test('the close button removes one at once and the others keep their time', () => {
  render(<ToastProvider><Grab /></ToastProvider>);
  act(() => show('error', 'a'));
  act(() => show('success', 'b'));
  expect(screen.getAllByRole('alert').map((t) => t.className)).toEqual(['toast toast-error', 'toast toast-success']);
  fireEvent.click(screen.getAllByLabelText('Close')[0]);
  expect(messages()).toEqual(['b']);
  act(() => vi.advanceTimersByTime(4999));
  expect(messages()).toEqual(['b']);
  act(() => vi.advanceTimersByTime(1));
  expect(messages()).toEqual([]);
});

test('outside a provider showToast does nothing', () => {
  render(<Grab />);
  expect(() => show('error', 'lost')).not.toThrow();
  expect(messages()).toEqual([]);
});
