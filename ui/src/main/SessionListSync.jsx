import { createContext } from 'preact';
import { useCallback, useContext, useEffect, useRef } from 'preact/hooks';
import { invoke, subscription } from '../lib/bridge.js';
import { useAppStore } from '../lib/stores.jsx';
import { events, summaryStatus } from '../lib/protocol.js';

const LoadSessions = createContext(() => Promise.resolve());

// `loadSessions` for the views inside: the list as `get_sessions` answers it.
export const useLoadSessions = () => useContext(LoadSessions);

// Keeps `sessions` current: at start, after a recording's last status, on `session-changed`
// and when a summary ends.
export function SessionListSync({ children }) {
  const [, store] = useAppStore();
  const latest = useRef(0);
  // Answers can overtake each other: only the newest load's answer is shown.
  const loadSessions = useCallback(() => {
    const call = ++latest.current;
    return invoke('get_sessions')
      .then((sessions) => {
        if (call === latest.current) store.setSessions(sessions ?? []);
      })
      .catch((e) => console.error('Failed to load sessions:', e))
      .finally(() => store.setIsLoadingSessions(false));
  }, [store]);
  useEffect(() => {
    loadSessions();
    const stops = [
      subscription(events.recordingStatus, ({ payload }) => {
        if (!payload?.is_recording) loadSessions();
      }),
      subscription(events.sessionChanged, () => loadSessions()),
      subscription(events.summaryProgress, ({ payload }) => {
        if (payload?.status === summaryStatus.complete || payload?.status === summaryStatus.error) loadSessions();
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, [loadSessions]);
  return <LoadSessions.Provider value={loadSessions}>{children}</LoadSessions.Provider>;
}
