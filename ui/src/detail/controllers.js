import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { invoke, subscription } from '../lib/bridge.js';
import { useActivityStore } from '../lib/stores.jsx';
import { summaryCard, transcribeCard } from '../activity/ActivityEvents.jsx';

const failureText = (e) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

// The id that is selected now, for answers that arrive later.
function useCurrent(sessionId) {
  const current = useRef(sessionId);
  current.current = sessionId;
  useEffect(() => () => {
    current.current = undefined;
  }, []);
  return current;
}

// The selected session's transcript and a transcription started from the view.
export function useTranscriptController(sessionId) {
  const [segments, setSegments] = useState([]);
  const [isTranscribing, setIsTranscribing] = useState(false);
  const [error, setError] = useState(null);
  const [, activity] = useActivityStore();
  const current = useCurrent(sessionId);

  const loadTranscript = useCallback(async () => {
    const id = current.current;
    if (id === null || id === undefined) {
      setSegments([]);
      return;
    }
    try {
      const list = await invoke('get_transcript', { sessionId: id });
      if (current.current === id) setSegments(list ?? []);
    } catch (e) {
      console.error('Failed to load transcript:', e);
    }
  }, [current]);

  useEffect(() => {
    setSegments([]);
    setIsTranscribing(false);
    setError(null);
    loadTranscript();
    if (sessionId === null || sessionId === undefined) return undefined;
    return subscription('session-changed', ({ payload }) => {
      if (payload !== sessionId) return;
      setIsTranscribing(false);
      loadTranscript();
    });
  }, [sessionId, loadTranscript]);

  const transcribe = useCallback(async () => {
    const id = current.current;
    if (id === null || id === undefined) return;
    const card = transcribeCard(id);
    setIsTranscribing(true);
    setError(null);
    activity.startActivity(card, 'Transcribing audio...');
    try {
      const list = await invoke('transcribe_session', { sessionId: id });
      activity.completeActivity(card);
      if (current.current === id) {
        setSegments(list ?? []);
        setIsTranscribing(false);
      }
    } catch (e) {
      const text = failureText(e);
      activity.failActivity(card, text);
      console.error('Transcription failed:', e);
      if (current.current === id) {
        setError(text);
        setIsTranscribing(false);
      }
    }
  }, [current, activity]);

  return { segments, isTranscribing, error, transcribe, loadTranscript };
}

// The selected session's summaries (newest first) and a generation started from the view.
export function useSummaryController(sessionId) {
  const [summaries, setSummaries] = useState([]);
  const [isGenerating, setIsGenerating] = useState(false);
  const [error, setError] = useState(null);
  const [, activity] = useActivityStore();
  const current = useCurrent(sessionId);

  const loadSummaries = useCallback(async () => {
    const id = current.current;
    if (id === null || id === undefined) {
      setSummaries([]);
      return;
    }
    try {
      const list = await invoke('get_summaries', { sessionId: id });
      if (current.current === id) setSummaries(list ?? []);
    } catch (e) {
      console.error('Failed to load summaries:', e);
    }
  }, [current]);

  useEffect(() => {
    setSummaries([]);
    setIsGenerating(false);
    setError(null);
    loadSummaries();
    if (sessionId === null || sessionId === undefined) return undefined;
    return subscription('summary-progress', ({ payload }) => {
      if (payload?.session_id !== sessionId) return;
      if (payload.status === 'complete') {
        setIsGenerating(false);
        loadSummaries();
      } else if (payload.status === 'error') {
        setIsGenerating(false);
      }
    });
  }, [sessionId, loadSummaries]);

  const generate = useCallback(
    async (templateId) => {
      const id = current.current;
      if (id === null || id === undefined) return;
      const card = summaryCard(id);
      setIsGenerating(true);
      setError(null);
      activity.startActivity(card, 'Generating summary...');
      try {
        const summary = await invoke('generate_summary', { sessionId: id, templateId });
        activity.completeActivity(card);
        if (current.current === id) {
          setSummaries((list) => (summary && !list.some((s) => s.id === summary.id) ? [summary, ...list] : list));
          setIsGenerating(false);
        }
      } catch (e) {
        const text = failureText(e);
        activity.failActivity(card, text);
        console.error('Summary generation failed:', e);
        if (current.current === id) {
          setError(text);
          setIsGenerating(false);
        }
      }
    },
    [current, activity],
  );

  const deleteSummary = useCallback(async (id) => {
    try {
      await invoke('delete_summary', { id });
      setSummaries((list) => list.filter((s) => s.id !== id));
    } catch (e) {
      console.error('Failed to delete summary:', e);
    }
  }, []);

  return { summaries, isGenerating, error, generate, deleteSummary, loadSummaries };
}

// The summary templates in the core's order. Every change but the first load hands its
// failure on to the caller.
export function useTemplateController() {
  const [templates, setTemplates] = useState([]);
  const live = useRef(true);
  useEffect(() => () => {
    live.current = false;
  }, []);

  const loadTemplates = useCallback(async () => {
    try {
      const list = await invoke('get_templates');
      if (live.current) setTemplates(list ?? []);
    } catch (e) {
      console.error('Failed to load templates:', e);
    }
  }, []);

  useEffect(() => {
    loadTemplates();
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
      return template;
    }),
    [],
  );
  const updateTemplate = useCallback(
    step('Failed to update template:', async (id, name, description, systemPrompt) => {
      await invoke('update_template', { id, name, description, systemPrompt });
      await loadTemplates();
    }),
    [loadTemplates],
  );
  const deleteTemplate = useCallback(
    step('Failed to delete template:', async (id) => {
      await invoke('delete_template', { id });
      if (live.current) setTemplates((list) => list.filter((t) => t.id !== id));
    }),
    [],
  );
  const resetDefaults = useCallback(
    step('Failed to reset templates:', async () => {
      await invoke('reset_default_templates');
      await loadTemplates();
    }),
    [loadTemplates],
  );

  return { templates, loadTemplates, createTemplate, updateTemplate, deleteTemplate, resetDefaults };
}
