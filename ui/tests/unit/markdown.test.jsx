import { expect, test, vi } from 'vitest';
import { fireEvent, render } from '@testing-library/preact';
import { marked } from 'marked';
import { MarkdownView } from '../../src/components/MarkdownView.jsx';
import { installCore } from './core.js';

const view = (text) => render(<MarkdownView text={text} />).container.querySelector('.markdown');

test('GitHub-flavoured Markdown with single line breaks', () => {
  const md = view('| a | b |\n|---|---|\n| 1 | 2 |\n\n~~gone~~\n\n- [x] done\n- [ ] open\n\nsee https://example.org now\n\nline one\nline two');
  expect(md.querySelectorAll('table td').length).toBe(2);
  expect(md.querySelector('del').textContent).toBe('gone');
  expect([...md.querySelectorAll('li input[type="checkbox"]')].map((c) => c.checked)).toEqual([true, false]);
  expect(md.querySelector('a[href="https://example.org"]').textContent).toBe('https://example.org');
  expect(md.querySelector('br')).not.toBeNull();
});

test.each([
  ['a script element', 'hi <script>window.hit = 1</script>', 'script'],
  ['an event-handler attribute', '<img src="x" onerror="window.hit = 1">', '[onerror]'],
  ['a script URL', '[x](javascript:window.hit=1)', '[href^="javascript"]'],
  ['a raw link with a script URL', '<a href="javascript:window.hit=1">x</a>', '[href^="javascript"]'],
  ['an iframe', '<iframe src="https://example.org"></iframe>', 'iframe'],
  ['a style element', '<style>body{display:none}</style>', 'style'],
])('%s is dropped', (_, text, selector) => {
  const md = view(text);
  expect(md.querySelector(selector)).toBeNull();
  expect(window.hit).toBeUndefined();
});

test.each([
  ['https://example.org', true],
  ['http://example.org/a?b=1', true],
  ['mailto:someone@example.org', true],
  ['tel:+491234', true],
  ['ftp://example.org/file', false],
  ['#section', false],
  ['/index.html', false],
  ['relative/page', false],
])('a click on a link to %s opens it outside: %s', (href, opens) => {
  const core = installCore({ 'plugin:opener|open_url': () => null });
  const md = view(`[x](${href})`);
  const link = md.querySelector('a');
  expect(link).not.toBeNull();
  const click = new MouseEvent('click', { bubbles: true, cancelable: true });
  link.dispatchEvent(click);
  expect(click.defaultPrevented).toBe(true);
  expect(core.callsOf('plugin:opener|open_url')).toEqual(opens ? [{ url: href }] : []);
});

test('a click inside a link reaches it; a click on plain text does nothing', () => {
  const core = installCore({ 'plugin:opener|open_url': () => null });
  const md = view('[**bold** x](https://example.org/b) and text');
  fireEvent.click(md.querySelector('strong'));
  fireEvent.click(md.querySelector('p'));
  expect(core.callsOf('plugin:opener|open_url')).toEqual([{ url: 'https://example.org/b' }]);
});

test('renders again only when the text changes', () => {
  const parse = vi.spyOn(marked, 'parse');
  const { rerender } = render(<MarkdownView text="# one" class="a" />);
  rerender(<MarkdownView text="# one" class="b" />);
  rerender(<MarkdownView text="# one" class="c" />);
  expect(parse).toHaveBeenCalledTimes(1);
  rerender(<MarkdownView text="# two" class="c" />);
  expect(parse).toHaveBeenCalledTimes(2);
  parse.mockRestore();
});
