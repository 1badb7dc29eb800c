// The microphone level: a 6 px track whose fill, round(level × 100) % wide, follows within
// 75 ms and shows the part of a green-to-red gradient laid over the whole track.

export const meterGradient =
  'linear-gradient(to right, var(--color-success) 0%, var(--color-success) 60%, var(--color-warning) 80%, var(--color-danger) 100%)';

// The fill's width in percent and the gradient's size, so that it spans the track.
export function meterFill(level) {
  const percent = Math.round(Math.min(1, Math.max(0, Number(level) || 0)) * 100);
  return {
    percent,
    style: {
      width: `${percent}%`,
      backgroundImage: meterGradient,
      backgroundSize: percent > 0 ? `${10000 / percent}% 100%` : '0% 100%',
    },
  };
}

export function LevelMeter({ level, name = 'Input level', class: extra }) {
  const { percent, style } = meterFill(level);
  return (
    <div
      class={['level-meter', extra].filter(Boolean).join(' ')}
      role="meter"
      aria-label={name}
      aria-valuemin="0"
      aria-valuemax="100"
      aria-valuenow={percent}
    >
      <div class="level-meter-fill" style={style} />
    </div>
  );
}
