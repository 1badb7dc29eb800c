import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import { createStore, useStoreState } from './store.js';

// The main page's view state.
export function createAppStore() {
  const store = createStore({
    currentView: 'history',
    selectedSessionId: null,
    sessions: [],
    isLoadingSessions: true,
    searchQuery: '',
  });
  return {
    ...store,
    setCurrentView: (currentView) => store.set({ currentView }),
    setSelectedSessionId: (selectedSessionId) => store.set({ selectedSessionId }),
    setSessions: (sessions) => store.set({ sessions }),
    setIsLoadingSessions: (isLoadingSessions) => store.set({ isLoadingSessions }),
    setSearchQuery: (searchQuery) => store.set({ searchQuery }),
  };
}

// Streamed text is appended (and so drawn) at most this often: hundreds of tokens a second
// arrive, and drawing the card's text takes milliseconds.
export const STREAM_MS = 100;

// The jobs of a session whose latest failure the page keeps.
export const jobs = Object.freeze({ transcription: 'transcription', summary: 'summary' });

// The long-running work the main page follows (transcriptions, summaries, downloads), and
// by session id the latest failure of each job, kept until that job runs again.
export function createActivityStore() {
  const store = createStore({ activities: [], failures: {} });
  const list = () => store.get().activities;
  const update = (id, change) =>
    store.set({ activities: list().map((a) => (a.id === id ? { ...a, ...change(a) } : a)) });
  // Text queued by `queueDetail` is appended at a frame, at most every STREAM_MS (a card
  // redraws its text at each append); every other operation appends it first, so the order
  // of operations stays.
  const queued = new Map();
  let pending = null; // [timer, frame]
  let flushedAt = -Infinity;
  const nextFrame = (fn) => (globalThis.requestAnimationFrame ? requestAnimationFrame(fn) : setTimeout(fn, 16));
  const cancelFrame = (id) => (globalThis.cancelAnimationFrame ? cancelAnimationFrame(id) : clearTimeout(id));
  const schedule = () => {
    const wait = Math.max(0, flushedAt + STREAM_MS - performance.now());
    pending = [setTimeout(() => (pending[1] = nextFrame(flush)), wait), null];
  };
  const flush = () => {
    if (pending) {
      clearTimeout(pending[0]);
      if (pending[1] !== null) cancelFrame(pending[1]);
    }
    pending = null;
    if (queued.size === 0) return;
    flushedAt = performance.now();
    const texts = [...queued];
    queued.clear();
    store.set({
      activities: list().map((a) => {
        const text = texts.find(([id]) => id === a.id)?.[1];
        return text ? { ...a, detail: a.detail + text } : a;
      }),
    });
  };
  const then = (fn) => (...args) => {
    flush();
    return fn(...args);
  };
  return {
    ...store,
    startActivity: then((id, label) =>
      store.set({
        activities: [...list().filter((a) => a.id !== id), { id, label, status: 'running', detail: '' }],
      }),
    ),
    appendDetail: then((id, text) => update(id, (a) => ({ detail: a.detail + text }))),
    // Streamed text: appended at a frame within STREAM_MS, with what else came until then.
    queueDetail(id, text) {
      if (!text) return;
      queued.set(id, (queued.get(id) ?? '') + text);
      if (!pending) schedule();
    },
    completeActivity: then((id) => update(id, () => ({ status: 'complete' }))),
    failActivity: then((id, message) => update(id, () => ({ status: 'error', detail: message }))),
    setEstimate: then((id, estimate) => update(id, () => ({ estimate }))),
    removeActivity: then((id) => store.set({ activities: list().filter((a) => a.id !== id) })),
    // `text` null: the job runs again (or succeeded), its failure is over.
    setFailure(sessionId, job, text) {
      const all = store.get().failures;
      const now = all[sessionId] ?? {};
      if ((now[job] ?? null) === (text ?? null)) return;
      store.set({ failures: { ...all, [sessionId]: { ...now, [job]: text ?? null } } });
    },
  };
}

let pageAppStore = null;
let pageActivityStore = null;
const AppStoreContext = createContext(null);
const ActivityStoreContext = createContext(null);

// One instance of each for the life of the page, unless a provider gives others.
export function StoresProvider({ appStore, activityStore, children }) {
  return (
    <AppStoreContext.Provider value={appStore}>
      <ActivityStoreContext.Provider value={activityStore}>{children}</ActivityStoreContext.Provider>
    </AppStoreContext.Provider>
  );
}

function appStoreOf(given) {
  return given ?? (pageAppStore ??= createAppStore());
}

// The store and its current state; the view redraws when a key it read changes.
export function useAppStore() {
  const store = appStoreOf(useContext(AppStoreContext));
  return [useStoreState(store), store];
}

export function useActivityStore() {
  const store = useContext(ActivityStoreContext) ?? (pageActivityStore ??= createActivityStore());
  return [useStoreState(store), store];
}
