import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { invoke, subscription } from '../lib/bridge.js';
import { jobs, useActivityStore } from '../lib/stores.jsx';
import { summaryCard, transcribeCard } from '../activity/ActivityEvents.jsx';
import { events, summaryStatus } from '../lib/protocol.js';
import { failureText } from '../lib/format.js';
import { useLive } from '../lib/live.js';

// The id that is selected now, for answers that arrive later.
function useCurrent(sessionId) {
  const current = useRef(sessionId);
  current.current = sessionId;
  useEffect(() => () => {
    current.current = undefined;
  }, []);
  return current;
}

// A list of the selected session (`command` answers it), reset and loaded again for each
// selection; answers for a session no longer selected are dropped.
function useSessionList(sessionId, command, failure) {
  const [items, setItems] = useState([]);
  const [busy, setBusy] = useState(false);
  const current = useCurrent(sessionId);

  const load = useCallback(async () => {
    const id = current.current;
    if (id === null || id === undefined) {
      setItems([]);
      return;
    }
    try {
      const list = await invoke(command, { sessionId: id });
      if (current.current === id) setItems(list ?? []);
    } catch (e) {
      console.error(failure, e);
    }
  }, [current, command, failure]);

  useEffect(() => {
    setItems([]);
    setBusy(false);
    load();
  }, [sessionId, load]);

  return { items, setItems, busy, setBusy, load, current };
}

// A job started from the view for the selected session: its card starts, and completes or
// fails when the command answers whatever is selected by then. A failure is kept as the
// session's latest of this job (the view shows it while that session is selected, and
// then its card leaves); the view's own state takes the answer only while the session is
// still selected.
function useCardJob(list, activity, cardOf, label, failure, kind) {
  return useCallback(
    async (run, apply) => {
      const id = list.current.current;
      if (id === null || id === undefined) return;
      const card = cardOf(id);
      list.setBusy(true);
      activity.setFailure(id, kind, null);
      activity.startActivity(card, label);
      try {
        const answer = await run(id);
        activity.completeActivity(card);
        if (list.current.current === id) {
          apply(answer);
          list.setBusy(false);
        }
      } catch (e) {
        const text = failureText(e);
        console.error(failure, e);
        activity.setFailure(id, kind, text);
        activity.failActivity(card, text);
        if (list.current.current === id) list.setBusy(false);
      }
    },
    [list.current, activity],
  );
}

// The selected session's latest failure of each job. A failure shows once: while the view
// shows it, a failed card of the same job leaves (at once, as the store changes).
export function useSessionFailures(sessionId) {
  const [state, activity] = useActivityStore();
  const of = state.failures[sessionId] ?? {};
  useEffect(() => {
    const check = (now) => {
      const shown = now.failures[sessionId] ?? {};
      for (const [job, cardOf] of [[jobs.transcription, transcribeCard], [jobs.summary, summaryCard]]) {
        const card = cardOf(sessionId);
        if (shown[job] && now.activities.some((a) => a.id === card && a.status === 'error')) activity.removeActivity(card);
      }
    };
    check(activity.get());
    return activity.subscribe(check);
  }, [sessionId, activity]);
  return { transcription: of[jobs.transcription] ?? null, summary: of[jobs.summary] ?? null };
}

// The selected session's transcript and a transcription started from the view.
export function useTranscriptController(sessionId) {
  const [, activity] = useActivityStore();
  const list = useSessionList(sessionId, 'get_transcript', 'Failed to load transcript:');
  const { load, setBusy, setItems } = list;
  const job = useCardJob(list, activity, transcribeCard, 'Transcribing audio...', 'Transcription failed:', jobs.transcription);

  useEffect(() => {
    if (sessionId === null || sessionId === undefined) return undefined;
    return subscription(events.sessionChanged, ({ payload }) => {
      if (payload !== sessionId) return;
      setBusy(false);
      load();
    });
  }, [sessionId, load]);

  const transcribe = useCallback(
    () => job((id) => invoke('transcribe_session', { sessionId: id }), (segments) => setItems(segments ?? [])),
    [job],
  );

  return { segments: list.items, isTranscribing: list.busy, transcribe, loadTranscript: load };
}

// The selected session's summaries (newest first) and a generation started from the view.
export function useSummaryController(sessionId) {
  const [, activity] = useActivityStore();
  const list = useSessionList(sessionId, 'get_summaries', 'Failed to load summaries:');
  const { load, setBusy, setItems } = list;
  const job = useCardJob(list, activity, summaryCard, 'Generating summary...', 'Summary generation failed:', jobs.summary);

  useEffect(() => {
    if (sessionId === null || sessionId === undefined) return undefined;
    return subscription(events.summaryProgress, ({ payload }) => {
      if (payload?.session_id !== sessionId) return;
      if (payload.status === summaryStatus.complete) {
        setBusy(false);
        load();
      } else if (payload.status === summaryStatus.error) {
        setBusy(false);
      }
    });
  }, [sessionId, load]);

  // A summary that the reload after "complete" brought already is not listed twice.
  const generate = useCallback(
    (templateId) =>
      job(
        (id) => invoke('generate_summary', { sessionId: id, templateId }),
        (summary) => setItems((items) => (summary && !items.some((s) => s.id === summary.id) ? [summary, ...items] : items)),
      ),
    [job],
  );

  const deleteSummary = useCallback(async (id) => {
    try {
      await invoke('delete_summary', { id });
      setItems((items) => items.filter((s) => s.id !== id));
    } catch (e) {
      console.error('Failed to delete summary:', e);
    }
  }, []);

  return { summaries: list.items, isGenerating: list.busy, generate, deleteSummary, loadSummaries: load };
}

// The page's mounted template lists: a change made through one is loaded by the others
// (`by` is the changer's own load, left out), so every picker offers the templates at once.
const templateLists = new Set();
const templatesChanged = (by) => Promise.all([...templateLists].filter((load) => load !== by).map((load) => load()));

// The summary templates in the core's order. Every change but the first load hands its
// failure on to the caller.
export function useTemplateController() {
  const [templates, setTemplates] = useState([]);
  const [loaded, setLoaded] = useState(false);
  const live = useLive();
  // Only the latest load's answer is shown: an earlier one may predate a change.
  const loads = useRef(0);

  const loadTemplates = useCallback(async () => {
    const id = ++loads.current;
    try {
      const list = await invoke('get_templates');
      if (!live.current || id !== loads.current) return;
      setTemplates(list ?? []);
      setLoaded(true);
    } catch (e) {
      console.error('Failed to load templates:', e);
    }
  }, []);

  useEffect(() => {
    templateLists.add(loadTemplates);
    loadTemplates();
    return () => templateLists.delete(loadTemplates);
  }, [loadTemplates]);

  const step = (line, run) => async (...args) => {
    try {
      return await run(...args);
    } catch (e) {
      console.error(line, e);
      throw e;
    }
  };

  const createTemplate = useCallback(
    step('Failed to create template:', async (name, description, systemPrompt) => {
      const template = await invoke('create_template', { name, description, systemPrompt });
      if (live.current) setTemplates((list) => [...list, template]);
      templatesChanged(loadTemplates);
      return template;
    }),
    [loadTemplates],
  );
  const updateTemplate = useCallback(
    step('Failed to update template:', async (id, name, description, systemPrompt) => {
      await invoke('update_template', { id, name, description, systemPrompt });
      await templatesChanged();
    }),
    [loadTemplates],
  );
  const deleteTemplate = useCallback(
    step('Failed to delete template:', async (id) => {
      await invoke('delete_template', { id });
      if (live.current) setTemplates((list) => list.filter((t) => t.id !== id));
      templatesChanged(loadTemplates);
    }),
    [loadTemplates],
  );
  const resetDefaults = useCallback(
    step('Failed to reset templates:', async () => {
      await invoke('reset_default_templates');
      await templatesChanged();
    }),
    [loadTemplates],
  );

  return { templates, loaded, loadTemplates, createTemplate, updateTemplate, deleteTemplate, resetDefaults };
}
