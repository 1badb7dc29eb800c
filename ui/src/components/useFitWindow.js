import { useLayoutEffect, useRef } from 'preact/hooks';
import { windowByLabel } from '../lib/bridge.js';

// Keeps this page's window fitted to the element behind `ref`: on every change of its
// height, `size(height)` (the height rounded up) gives the window's {width, height}, which
// is set when it differs from the size set last.
export function useFitWindow(ref, size) {
  const last = useRef(null);
  const sizeRef = useRef(size);
  sizeRef.current = size;
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return undefined;
    const fit = () => {
      const wanted = sizeRef.current(Math.ceil(el.scrollHeight));
      if (last.current && last.current.width === wanted.width && last.current.height === wanted.height) return;
      last.current = wanted;
      windowByLabel()
        .setSize(wanted.width, wanted.height)
        .catch((e) => console.error('Failed to resize window:', e));
    };
    fit();
    if (typeof ResizeObserver === 'undefined') return undefined;
    const observer = new ResizeObserver(fit);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
}
