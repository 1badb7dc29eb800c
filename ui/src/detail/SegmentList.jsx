import { useEffect, useRef, useState } from 'preact/hooks';
import { formatSegmentTime } from '../lib/format.js';

export const PAGE_ROWS = 100;
const FOLLOW_AHEAD = 50;
const FOLLOW_HOLD_MS = 4000;
const NEAR_END_PX = 50;

// The last segment that has started at `positionMs` (the list is searched from its end).
export function activeIndex(segments, positionMs) {
  for (let i = segments.length - 1; i >= 0; i--) if (segments[i].start_time_ms <= positionMs) return i;
  return -1;
}

export function TranscriptSegmentRow({ segment, index, active, onSeek }) {
  const cls = `segment-row${active ? ' segment-active' : ''}${onSeek ? ' segment-seekable' : ''}`;
  const content = (
    <>
      <span class="segment-time">{formatSegmentTime(segment.start_time_ms)}</span>
      <span class="segment-text">{segment.text}</span>
    </>
  );
  if (!onSeek)
    return (
      <div class={cls} data-index={index}>
        {content}
      </div>
    );
  return (
    <div
      class={cls}
      data-index={index}
      role="button"
      tabIndex={0}
      onClick={() => onSeek(segment.start_time_ms)}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          onSeek(segment.start_time_ms);
        }
      }}
    >
      {content}
    </div>
  );
}

// The transcript's rows: the first 100, 100 more near the end; while the audio plays the
// active row is marked and kept in the middle unless the user scrolled in the last 4 s.
// Drawn afresh (key) for each session.
export function SegmentList({ segments, positionMs, playing, onSeek }) {
  const [visible, setVisible] = useState(PAGE_ROWS);
  const list = useRef(null);
  const hold = useRef(false);
  const holdTimer = useRef(null);
  const active = playing ? activeIndex(segments, positionMs) : -1;

  useEffect(() => () => clearTimeout(holdTimer.current), []);

  useEffect(() => {
    if (active < 0 || hold.current) return;
    if (active >= visible) {
      setVisible(Math.min(segments.length, active + FOLLOW_AHEAD));
      return;
    }
    const box = list.current;
    const row = box?.querySelector(`[data-index="${active}"]`);
    if (!box || !row) return;
    const top = row.offsetTop + row.offsetHeight / 2 - box.clientHeight / 2;
    box.scrollTo({ top: Math.max(0, top), behavior: 'smooth' });
  }, [active, visible]);

  const onScroll = () => {
    const box = list.current;
    if (box.scrollTop + box.clientHeight >= box.scrollHeight - NEAR_END_PX && visible < segments.length) {
      setVisible((v) => Math.min(segments.length, v + PAGE_ROWS));
    }
    if (playing) {
      hold.current = true;
      clearTimeout(holdTimer.current);
      holdTimer.current = setTimeout(() => {
        hold.current = false;
      }, FOLLOW_HOLD_MS);
    }
  };

  const shown = segments.slice(0, visible);
  return (
    <div class="segment-list" ref={list} onScroll={onScroll} role="region" aria-label="Transcript" tabIndex={0}>
      {shown.map((s, i) => (
        <TranscriptSegmentRow key={s.id ?? i} segment={s} index={i} active={i === active} onSeek={onSeek} />
      ))}
      {segments.length > visible && (
        <p class="segment-more">{`Showing ${visible} of ${segments.length} segments...`}</p>
      )}
    </div>
  );
}
