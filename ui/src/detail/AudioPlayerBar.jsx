import { useEffect, useImperativeHandle, useRef, useState } from 'preact/hooks';
import { Pause, Play, Trash2, X } from 'lucide-preact';
import { IconButton } from '../components/components.jsx';
import { assetUrl, invoke } from '../lib/bridge.js';
import { formatPlaybackTime } from '../lib/format.js';

// The session's recording: play and pause, the position on a seek track, and deleting the
// file in two steps. `control` gets `seekAndPlay(ms)` for the transcript rows.
export function AudioPlayerBar({ sessionId, control, onPosition, onPlaying, onReady, onDeleted }) {
  const [url, setUrl] = useState(null);
  const [position, setPosition] = useState(0);
  const [duration, setDuration] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const audio = useRef(null);

  useEffect(() => {
    let live = true;
    setUrl(null);
    setPosition(0);
    setDuration(0);
    setPlaying(false);
    setConfirming(false);
    onReady?.(false);
    (async () => {
      try {
        const path = await invoke('get_session_audio_path', { sessionId });
        const src = path ? await assetUrl(path) : null;
        if (!live) return;
        setUrl(src || null);
        onReady?.(Boolean(src));
      } catch (e) {
        console.error('Failed to load audio path:', e);
      }
    })();
    return () => {
      live = false;
    };
  }, [sessionId]);

  const play = () => audio.current?.play()?.catch?.((e) => console.warn('Audio play failed:', e));

  useImperativeHandle(control, () => ({
    seekAndPlay(ms) {
      const el = audio.current;
      if (!el) return;
      el.currentTime = ms / 1000;
      setPosition(ms / 1000);
      onPosition?.(ms);
      play();
    },
  }));

  if (!url) return null;

  const onTime = () => {
    const t = audio.current.currentTime;
    setPosition(t);
    onPosition?.(t * 1000);
  };
  const onTrackClick = (e) => {
    if (!Number.isFinite(duration) || duration <= 0) return;
    const rect = e.currentTarget.getBoundingClientRect();
    const fraction = Math.min(1, Math.max(0, rect.width > 0 ? (e.clientX - rect.left) / rect.width : 0));
    audio.current.currentTime = fraction * duration;
    onTime();
  };
  const setPlay = (yes) => {
    setPlaying(yes);
    onPlaying?.(yes);
  };
  const confirmDelete = async () => {
    const el = audio.current;
    el?.pause();
    try {
      await invoke('delete_session_audio', { sessionId });
      el?.removeAttribute('src');
      el?.load();
      setUrl(null);
      setPlay(false);
      onReady?.(false);
      onDeleted?.();
    } catch (e) {
      console.error('Failed to delete audio:', e);
      setConfirming(false);
    }
  };
  const fill = duration > 0 ? Math.min(100, (position / duration) * 100) : 0;

  return (
    <div class="player">
      <audio
        ref={audio}
        src={url}
        preload="metadata"
        onLoadedMetadata={() => setDuration(audio.current.duration)}
        onDurationChange={() => setDuration(audio.current.duration)}
        onTimeUpdate={onTime}
        onPlay={() => setPlay(true)}
        onPause={() => setPlay(false)}
        onEnded={() => {
          audio.current.currentTime = 0;
          setPosition(0);
          onPosition?.(0);
          setPlay(false);
        }}
      />
      <button
        type="button"
        class="player-play"
        aria-label={playing ? 'Pause' : 'Play'}
        data-tooltip={playing ? 'Pause' : 'Play'}
        onClick={() => (playing ? audio.current.pause() : play())}
      >
        {playing ? <Pause size={14} /> : <Play size={14} />}
      </button>
      <span class="player-time">{formatPlaybackTime(position)}</span>
      <div class="player-track" onClick={onTrackClick} data-testid="seek-track">
        <div class="player-fill" style={{ width: `${fill}%` }}>
          <span class="player-knob" />
        </div>
      </div>
      <span class="player-time">{formatPlaybackTime(Number.isFinite(duration) ? duration : 0)}</span>
      <span class="player-separator" />
      {confirming ? (
        <span class="player-confirm">
          <span class="player-question">Delete audio?</span>
          <IconButton liveTooltip icon={Trash2} tooltip="Confirm" size="sm" class="danger" onClick={confirmDelete} />
          <IconButton liveTooltip icon={X} tooltip="Cancel" size="sm" onClick={() => setConfirming(false)} />
        </span>
      ) : (
        <IconButton liveTooltip icon={Trash2} tooltip="Delete audio" size="sm" onClick={() => setConfirming(true)} />
      )}
    </div>
  );
}
