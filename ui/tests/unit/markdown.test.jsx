import { expect, test, vi } from 'vitest';
import { fireEvent, render } from '@testing-library/preact';
import { marked } from 'marked';
import { createMarkdownRenderer, MarkdownView, renderMarkdown } from '../../src/components/MarkdownView.jsx';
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

// Streamed text grows a few characters at a time: drawn from its end only, it must read as
// if it had been drawn whole at every step.
test.each([
  ['paragraphs and a setext heading', 'First para\nstill first\n\nSecond\n======\n\nThird *em* and **strong**\n\n---\nafter rule'],
  ['a list that turns loose and continues', '# Notes\n\n- one\n- two\n\n- three\n\n  more of three\nlazy line\n\n1. first\n2) second\n\nend'],
  ['fenced and indented code', 'Intro\n\n```js\nlet a = 1;\n\nlet b = 2;\n```\n\n    indented\n\n    still code\ntext\n    not code\n\n~~~\nopen fence to the end'],
  ['a table after a paragraph line', 'Para\n| a | b |\n|---|:-:|\n| 1 | 2 |\n| 3 | 4 |\n\n> quote\ncontinued\n\n> - [x] task\n> - [ ] open'],
  ['raw HTML and a script', 'Text <b>bold</b>\n\n<div>\nblock\n</div>\n\n<script>window.hit = 1</script>\n\nafter https://example.org/x'],
  ['a link definition late', 'See [the docs][d] and [x].\n\n- item\n\n[d]: https://example.org/docs'],
])('%s: drawn from its end equals drawn whole', (_, text) => {
  for (const step of [1, 3, 7]) {
    const render = createMarkdownRenderer();
    for (let end = step; end < text.length + step; end += step) {
      const prefix = text.slice(0, end);
      expect(render(prefix), JSON.stringify(prefix)).toBe(renderMarkdown(prefix));
    }
  }
  expect(window.hit).toBeUndefined();
});

test('a streamed text that is replaced by another one is drawn whole', () => {
  const render = createMarkdownRenderer();
  render('# One\n\npara\n\n- a\n- b\n\nmore');
  expect(render('Failed: *boom*')).toBe(renderMarkdown('Failed: *boom*'));
});
