import { useMemo, useRef } from 'preact/hooks';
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

// A renderer for text that grows at its end (streamed text): the top-level blocks before the
// last two stay as they were lexed and drawn, so each call parses only the end. Blocks can
// only change at the end of the text, except where a link definition (which reaches back to
// any earlier block) appears, or the text is not the old one extended: then all of it is
// parsed again. The HTML is sanitised once per call.
export function createMarkdownRenderer() {
  const lexing = { ...getDefaults(), ...options };
  let source = '';
  let kept = 0; // length of the source whose blocks are kept
  let keptHtml = '';
  const reset = () => {
    source = '';
    kept = 0;
    keptHtml = '';
  };
  return (text) => {
    text = text ?? '';
    if (!text.startsWith(source) || text.includes(']:') || text.includes('\r')) reset();
    source = text;
    const tokens = Lexer.lex(text.slice(kept), lexing);
    const blocks = tokens.filter((t) => t.type !== 'space');
    let from = 0;
    if (blocks.length > 2 && tokens.every((t) => typeof t.raw === 'string')) {
      const firstOpen = tokens.indexOf(blocks[blocks.length - 2]);
      const settled = tokens.slice(0, firstOpen);
      const length = settled.reduce((n, t) => n + t.raw.length, 0);
      // Only when the blocks cover their source exactly.
      if (text.slice(kept, kept + length) === settled.map((t) => t.raw).join('')) {
        keptHtml += Parser.parse(settled, lexing);
        kept += length;
        from = firstOpen;
      }
    }
    return DOMPurify.sanitize(keptHtml + Parser.parse(tokens.slice(from), lexing), allowed);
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

// `streaming`: the text grows at its end, so only its end is parsed again.
export function MarkdownView({ text, streaming = false, class: extra }) {
  const streamed = useRef(null);
  const html = useMemo(() => {
    if (!streaming) return renderMarkdown(text);
    streamed.current ??= createMarkdownRenderer();
    return streamed.current(text);
  }, [text, streaming]);
  return <div class={extra ? `markdown ${extra}` : 'markdown'} onClick={onLinkClick} dangerouslySetInnerHTML={{ __html: html }} />;
}
