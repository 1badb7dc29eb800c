import { useEffect, useRef } from 'preact/hooks';

// Whether the view is still shown, for answers that arrive after it went away.
export function useLive() {
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  return live;
}
