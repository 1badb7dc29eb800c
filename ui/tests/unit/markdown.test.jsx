import { expect, test, vi } from 'vitest';
import { fireEvent, render } from '@testing-library/preact';
import { marked } from 'marked';
import { createMarkdownStream, MarkdownView, renderMarkdown } from '../../src/components/MarkdownView.jsx';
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
const whole = (text) => {
  const box = document.createElement('div');
  box.innerHTML = renderMarkdown(text);
  return box.innerHTML;
};
const summary = Array.from({ length: 48 }, (_, i) => (i % 8 === 7 ? '\n- ' : `word${i % 7} ${i % 5 ? '' : '**b** '}`)).join('');

test.each([
  ['paragraphs and a setext heading', 'First para\nstill first\n\nSecond\n======\n\nThird *em* and **strong**\n\n---\nafter rule'],
  ['a list that turns loose and continues', '# Notes\n\n- one\n- two\n\n- three\n\n  more of three\nlazy line\n\n1. first\n2) second\n\nend'],
  ['fenced and indented code', 'Intro\n\n```js\nlet a = 1;\n\nlet b = 2;\n```\n\n    indented\n\n    still code\ntext\n    not code\n\n~~~\nopen fence to the end'],
  ['a table after a paragraph line', 'Para\n| a | b |\n|---|:-:|\n| 1 | 2 |\n| 3 | 4 |\n\n> quote\ncontinued\n\n> - [x] task\n> - [ ] open'],
  ['raw HTML and a script', 'Text <b>bold</b>\n\n<div>\nblock\n</div>\n\n<script>window.hit = 1</script>\n\nafter https://example.org/x'],
  ['a link definition late', 'See [the docs][d] and [x].\n\n- item\n\n[d]: https://example.org/docs'],
  ['a summary: a paragraph, then one long list', summary],
  ['long lists: tight, turning loose late, ordered from 3, tasks, nested, another bullet',
    '- a\n- b\n- c\n- d\n- e\n\n- f\n- g\n\ntext\n\n3. x\n4. y\n5. z\n6. w\n\n- [x] t1\n- [ ] t2\n- [x] t3\n- t4\n  - n1\n  - n2\n- t5\n* other\n* bullet\n* kind\n- - -\n- back\n- to\n- dash'],
  ['a list item that ends with a blank line, then more items', '- a\n- b\n- c\n\n- d\n- e\n- f\n- g'],
  ['raw HTML inside a long list', '- a\n- b\n- c\n- d <em>open\n- e\n- f</em>\n- g\n\nafter'],
])('%s: drawn from its end equals drawn whole', (_, text) => {
  for (const step of [1, 3, 7]) {
    const box = document.createElement('div');
    const draw = createMarkdownStream(box);
    for (let end = step; end < text.length + step; end += step) {
      const prefix = text.slice(0, end);
      draw(prefix);
      expect(box.innerHTML, JSON.stringify(prefix)).toBe(whole(prefix));
    }
  }
  expect(window.hit).toBeUndefined();
});

test('a streamed text that is replaced by another one is drawn whole', () => {
  const box = document.createElement('div');
  const draw = createMarkdownStream(box);
  draw('# One\n\npara\n\n- a\n- b\n\nmore');
  draw('Failed: *boom*');
  expect(box.innerHTML).toBe(whole('Failed: *boom*'));
});

test('what was drawn stays in the page as the text grows: the blocks and the items before the last two', () => {
  let text = '# Notes\n\nIntro';
  const { container, rerender } = render(<MarkdownView text={text} streaming />);
  const heading = container.querySelector('h1');
  const grow = (more) => {
    text += more;
    rerender(<MarkdownView text={text} streaming />);
  };
  grow('\n\n- one\n- two\n- three');
  const first = container.querySelector('li');
  for (let i = 0; i < 40; ++i) grow(i % 4 === 3 ? `\n- item ${i}` : ` word${i}`);
  const box = container.querySelector('.markdown');
  expect(box.innerHTML).toBe(whole(text));
  expect(box.querySelector('h1')).toBe(heading);
  expect(box.querySelector('li')).toBe(first);
  expect(box.querySelectorAll('li').length).toBe(13);
});
