// The remaining time of a transcription in words.
export function formatEstimate(estimateMs, basedOnHistory) {
  const prefix = basedOnHistory ? 'Usually takes' : 'Estimated';
  const s = estimateMs / 1000;
  if (s < 60) return `${prefix} less than a minute`;
  if (s < 90) return `${prefix} about a minute`;
  return `${prefix} about ${Math.round(s / 60)} minutes`;
}
