import { useLayoutEffect, useMemo, useRef } from 'preact/hooks';
import { getDefaults, Lexer, marked, Parser } from 'marked';
import DOMPurify from 'dompurify';
import { openUrl } from '../lib/bridge.js';

// What Markdown produces, and nothing more.
const allowed = {
  ALLOWED_TAGS: ['h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'p', 'ul', 'ol', 'li', 'input', 'em', 'strong', 'del', 'code',
    'pre', 'blockquote', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'a', 'img', 'hr', 'br'],
  ALLOWED_ATTR: ['href', 'title', 'src', 'alt', 'type', 'checked', 'disabled', 'align', 'start', 'class'],
};

const options = { gfm: true, breaks: true, async: false };

// An image the text gives no description is decoration to assistive technology.
DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.nodeName === 'IMG' && !node.hasAttribute('alt')) node.setAttribute('alt', '');
});

export function renderMarkdown(text) {
  const html = marked.parse(text ?? '', options);
  return DOMPurify.sanitize(html, allowed);
}

// Where raw HTML may begin: from there on, blocks are drawn again with all that follows them.
const rawHtml = /<[A-Za-z!?/]/;
// An item that ends with a blank line makes its list loose once another item follows.
const blankEnd = /\n[ \t]*\n[ \t]*$/;
// A list item's marker: the bullet, or the ordered list's delimiter.
const markerOf = (raw) => {
  const m = /^ {0,3}(?:([*+-])|\d{1,9}([.)]))/.exec(raw);
  return m ? (m[1] ?? m[2]) : null;
};
const isBlock = (t) => t.type !== 'space';
const rawLength = (tokens) => tokens.reduce((n, t) => n + t.raw.length, 0);

// Draws text that grows at its end (streamed text) into `box`: each call parses, sanitises
// and inserts only the end, and what was drawn before it stays in the page. The top-level
// blocks before the last two are kept, and so are the items before the last two of a list
// that ends the text (with the block before such a list, which it can no longer change).
// Blocks can only change at the end of the text, except where a link definition (which
// reaches back to any earlier block) appears or the text is not the old one extended: then
// all of it is drawn again. From the first raw HTML on, the blocks are drawn again at each
// call with all that follows them, as the sanitiser must see them together. The box then
// holds what one render of the whole text holds.
export function createMarkdownStream(box) {
  const lexing = { ...getDefaults(), ...options };
  let source = '';
  let kept = 0; // length of the source whose top-level blocks are kept
  let keptNodes = 0; // the box's first nodes, which draw them
  // The list that ends the text while its first items are kept: its element and the box's
  // nodes that draw it, the source offset of its first item not kept, the element's nodes
  // that draw the kept items, its marker, whether it is loose and whether its last kept item
  // ends with a blank line.
  let list = null;

  // Makes `parent`'s nodes from `from` on those of `html`, sanitised; nodes already there
  // that equal the first of them stay. Answers how many nodes `html` makes.
  const put = (parent, from, html) => {
    const nodes = html ? [...DOMPurify.sanitize(html, { ...allowed, RETURN_DOM_FRAGMENT: true }).childNodes] : [];
    let same = 0;
    while (same < nodes.length && parent.childNodes[from + same]?.isEqualNode(nodes[same])) same += 1;
    while (parent.childNodes.length > from + same) parent.lastChild.remove();
    parent.append(...nodes.slice(same));
    return nodes.length;
  };
  const itemsHtml = (items) => {
    const parser = new Parser(lexing);
    return items.map((item) => parser.renderer.listitem(item)).join('');
  };
  const covers = (text, at, tokens) => text.slice(at, at + rawLength(tokens)) === tokens.map((t) => t.raw).join('');

  // Keeps the first `n` of `tokens` (lexed from `kept`) that end before any raw HTML, when
  // they cover their source exactly; answers how many.
  const keep = (text, tokens, n, htmlAt) => {
    let count = 0;
    let length = 0;
    while (count < n && (htmlAt < 0 || kept + length + tokens[count].raw.length <= htmlAt)) length += tokens[count++].raw.length;
    const done = tokens.slice(0, count);
    if (count === 0 || !covers(text, kept, done)) return 0;
    keptNodes += put(box, keptNodes, Parser.parse(done, lexing));
    kept += length;
    return count;
  };

  // Draws the top-level blocks from `kept` on; answers whether it opened a list instead.
  const drawBlocks = (text, htmlAt, mayOpen) => {
    let tokens = Lexer.lex(text.slice(kept), lexing);
    if (tokens.every((t) => typeof t.raw === 'string')) {
      const blocks = tokens.filter(isBlock);
      if (blocks.length > 2) tokens = tokens.slice(keep(text, tokens, tokens.indexOf(blocks.at(-2)), htmlAt));
      const open = tokens.filter(isBlock);
      const last = open.at(-1);
      if (mayOpen && htmlAt < 0 && last?.type === 'list' && last.items.length > 2 && open.length <= 2) {
        const before = tokens.indexOf(last);
        if (before === 0 || keep(text, tokens, before, htmlAt) === before) {
          const nodes = put(box, keptNodes, Parser.parse([{ ...last, items: [] }], lexing));
          const node = box.childNodes[keptNodes];
          list = { node, nodes, itemsAt: kept, keptNodes: node.childNodes.length,
            marker: markerOf(last.raw), loose: last.loose, blankEnd: false };
          return true;
        }
      }
    }
    put(box, keptNodes, Parser.parse(tokens, lexing));
    return false;
  };

  // Draws the open list's items from its first one not kept, then what follows the list:
  // 'open' while the list may still grow, 'closed' once it is kept whole, 'redraw' when it
  // must be drawn again from its start.
  const drawList = (text) => {
    const tokens = Lexer.lex(text.slice(list.itemsAt), lexing);
    const head = tokens[0];
    if (head?.type !== 'list' || markerOf(head.raw) !== list.marker) return 'redraw';
    // Items that make the list loose make the kept ones loose too.
    if (!list.loose && (head.loose || list.blankEnd)) return 'redraw';
    if (list.loose) for (const item of head.items) item.loose = true;
    const rest = tokens.slice(1);
    const closed = rest.filter(isBlock).length >= 2;
    const done = head.items.slice(0, closed ? head.items.length : -2);
    if (!covers(text, list.itemsAt, done)) return 'redraw';
    list.keptNodes += put(list.node, list.keptNodes, itemsHtml(done));
    if (closed) {
      kept = list.itemsAt + head.raw.length;
      keptNodes += list.nodes;
      list = null;
      return 'closed';
    }
    list.itemsAt += rawLength(done);
    if (done.length) list.blankEnd = blankEnd.test(done.at(-1).raw);
    put(list.node, list.keptNodes, itemsHtml(head.items.slice(done.length)));
    put(box, keptNodes + list.nodes, Parser.parse(rest, lexing));
    return 'open';
  };

  return (text) => {
    text = text ?? '';
    if (!text.startsWith(source) || text.includes(']:') || text.includes('\r')) {
      kept = 0;
      keptNodes = 0;
      list = null;
    }
    source = text;
    const htmlAt = text.search(rawHtml);
    if (htmlAt >= 0) list = null;
    for (let round = 0; round < 8; ++round) {
      if (list) {
        const drawn = drawList(text);
        if (drawn === 'open') return;
        if (drawn === 'redraw') list = null;
      } else if (!drawBlocks(text, htmlAt, true)) {
        return;
      }
    }
    list = null;
    drawBlocks(text, htmlAt, false);
  };
}

const outside = new Set(['http:', 'https:', 'mailto:', 'tel:']);

// Links never navigate the page: outside addresses go to the user's browser, the rest do nothing.
function onLinkClick(event) {
  const link = event.target.closest?.('a');
  if (!link) return;
  event.preventDefault();
  const href = link.getAttribute('href');
  let protocol;
  try {
    protocol = new URL(href).protocol;
  } catch {
    return;
  }
  if (outside.has(protocol)) openUrl(href).catch((e) => console.error('Failed to open URL:', e));
}

// `streaming`: the text grows at its end, so only its end is drawn again.
export function MarkdownView({ text, streaming = false, class: extra }) {
  const box = useRef(null);
  const stream = useRef(null);
  const html = useMemo(() => (streaming ? null : renderMarkdown(text)), [text, streaming]);
  useLayoutEffect(() => {
    if (!streaming) {
      stream.current = null;
      return;
    }
    stream.current ??= createMarkdownStream(box.current);
    stream.current(text);
  }, [text, streaming]);
  const name = extra ? `markdown ${extra}` : 'markdown';
  if (streaming) return <div ref={box} class={name} onClick={onLinkClick} />;
  return <div class={name} onClick={onLinkClick} dangerouslySetInnerHTML={{ __html: html }} />;
}
