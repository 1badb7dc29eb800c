import { createContext } from 'preact';
import { useCallback, useContext, useEffect, useRef } from 'preact/hooks';
import { invoke, subscription } from '../lib/bridge.js';
import { useAppStore } from '../lib/stores.jsx';
import { events, summaryStatus } from '../lib/protocol.js';

const LoadSessions = createContext(() => Promise.resolve());

// `loadSessions` for the views inside: the list as `get_sessions` answers it.
export const useLoadSessions = () => useContext(LoadSessions);

// Keeps `sessions` current: loaded at start, when a recording of a session it does not hold
// yet runs, after a recording's last status and when a summary ends; on `session-changed` only the changed session is read again and its row
// replaced, in its place (a session the list does not hold yet, or no longer exists, loads
// the whole list).
export function SessionListSync({ children }) {
  const [, store] = useAppStore();
  const latest = useRef(0);
  const calls = useRef(0);
  // Rows read after a list load started are newer than that load's answer: id -> [call, row].
  const fresher = useRef(new Map());
  // Answers can overtake each other: only the newest load's answer is shown.
  const loadSessions = useCallback(() => {
    const call = ++latest.current;
    const started = ++calls.current;
    return invoke('get_sessions')
      .then((sessions) => {
        if (call !== latest.current) return;
        const list = (sessions ?? []).map((s) => {
          const newer = fresher.current.get(s.id);
          return newer && newer[0] > started ? newer[1] : s;
        });
        fresher.current.clear();
        store.setSessions(list);
      })
      .catch((e) => console.error('Failed to load sessions:', e))
      .finally(() => store.setIsLoadingSessions(false));
  }, [store]);
  const updateSession = useCallback(
    (id) => {
      const call = ++calls.current;
      return invoke('get_session', { id })
        .then((session) => {
          const list = store.get().sessions;
          const at = session ? list.findIndex((s) => s.id === session.id) : -1;
          if (at < 0) return loadSessions();
          const seen = fresher.current.get(session.id);
          if (seen && seen[0] > call) return undefined;
          fresher.current.set(session.id, [call, session]);
          const next = list.slice();
          next[at] = session;
          store.setSessions(next);
          return undefined;
        })
        .catch(() => loadSessions());
    },
    [store, loadSessions],
  );
  useEffect(() => {
    loadSessions();
    // The recording's session asked for once (its status comes ten times a second).
    let recording = null;
    const stops = [
      subscription(events.recordingStatus, ({ payload }) => {
        if (!payload?.is_recording) {
          recording = null;
          loadSessions();
          return;
        }
        const id = payload.session_id;
        if (id === null || id === undefined || id === recording) return;
        recording = id;
        if (!store.get().sessions.some((s) => s.id === id)) loadSessions();
      }),
      subscription(events.sessionChanged, ({ payload }) =>
        typeof payload === 'number' ? updateSession(payload) : loadSessions(),
      ),
      subscription(events.summaryProgress, ({ payload }) => {
        if (payload?.status === summaryStatus.complete || payload?.status === summaryStatus.error) loadSessions();
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, [store, loadSessions, updateSession]);
  return <LoadSessions.Provider value={loadSessions}>{children}</LoadSessions.Provider>;
}
