// Players that ask to start by themselves. WebKit starts an element marked `autoplay` only once it
// reports enough data, which a clip played from a blob (the shell's road when its media server could
// not start) never does (it stays at "future data"): such a player is started when it can first play. Once for each source, so a clip the user paused stays
// paused when it can play again after a seek.

interface Player {
  autoplay: boolean;
  paused: boolean;
  currentSrc: string;
  dataset: DOMStringMap;
  play(): Promise<void>;
}

/** The `canplay` handler of a player marked `autoplay`. */
export function startWhenPlayable(event: Event): void {
  const v = event.target as unknown as Player;
  if (!v.autoplay || v.dataset.autoStarted === v.currentSrc) return;
  v.dataset.autoStarted = v.currentSrc;
  if (v.paused) void v.play().catch(() => undefined);
}
