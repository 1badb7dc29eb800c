import { useMemo } from 'preact/hooks';
import { marked } from 'marked';
import DOMPurify from 'dompurify';
import { openUrl } from '../lib/bridge.js';

// What Markdown produces, and nothing more.
const allowed = {
  ALLOWED_TAGS: ['h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'p', 'ul', 'ol', 'li', 'input', 'em', 'strong', 'del', 'code',
    'pre', 'blockquote', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'a', 'img', 'hr', 'br'],
  ALLOWED_ATTR: ['href', 'title', 'src', 'alt', 'type', 'checked', 'disabled', 'align', 'start', 'class'],
};

export function renderMarkdown(text) {
  const html = marked.parse(text ?? '', { gfm: true, breaks: true, async: false });
  return DOMPurify.sanitize(html, allowed);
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

export function MarkdownView({ text, class: extra }) {
  const html = useMemo(() => renderMarkdown(text), [text]);
  return <div class={extra ? `markdown ${extra}` : 'markdown'} onClick={onLinkClick} dangerouslySetInnerHTML={{ __html: html }} />;
}
