import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, subscription } from '../lib/bridge.js';
import { events } from '../lib/protocol.js';

const idle = { isRecording: false, isPaused: false, durationSeconds: 0, audioLevel: 0 };

const fromStatus = (s) => ({
  isRecording: Boolean(s.is_recording),
  isPaused: Boolean(s.is_paused),
  durationSeconds: s.duration_seconds ?? 0,
  audioLevel: s.audio_level ?? 0,
});

// The recorder as one view sees it: every `recording-status`, and one question at start.
export function useRecordingController() {
  const [state, setState] = useState(idle);
  const seen = useRef(0);

  useEffect(() => {
    let live = true;
    const stop = subscription(events.recordingStatus, ({ payload }) => {
      seen.current += 1;
      setState(fromStatus(payload));
    });
    // An answer taken before a newer event is stale: the event wins.
    const before = seen.current;
    invoke('get_recording_status')
      .then((status) => {
        if (live && seen.current === before) setState(fromStatus(status));
      })
      .catch((e) => console.error('Failed to get recording status:', e));
    return () => {
      live = false;
      stop();
    };
  }, []);

  const change = (changes) => setState((s) => ({ ...s, ...changes }));
  const run = (command, failure, onAnswer) =>
    invoke(command)
      .then(onAnswer)
      .catch((e) => console.error(failure, e));

  return {
    ...state,
    startRecording: () =>
      run('start_recording', 'Failed to start recording:', (s) => change({ isRecording: Boolean(s?.is_recording) })),
    stopRecording: () =>
      run('stop_recording', 'Failed to stop recording:', (s) =>
        change({ isRecording: Boolean(s?.is_recording), isPaused: Boolean(s?.is_paused) }),
      ),
    pauseRecording: () => run('pause_recording', 'Failed to pause recording:', () => change({ isPaused: true })),
    resumeRecording: () => run('resume_recording', 'Failed to resume recording:', () => change({ isPaused: false })),
    cancelRecording: () =>
      run('cancel_recording', 'Failed to cancel recording:', () => change({ isRecording: false, isPaused: false })),
  };
}
