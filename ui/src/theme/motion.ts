// What moves on the page moves on one beat, so that WebKit paints one frame where several
// separate changes would each cost one: the halos of the online dots step on the half seconds of
// the wall clock, as the uptime labels tick on its whole seconds (cards/uptimeClock.ts).

const HALO_ANIMATION = 'ping';
const HALO_CLASS = 'online-dot-halo';
const HALO_PERIOD_MS = 2_000;

// Puts every halo's ping on the same phase, aligned to the wall clock: a halo drawn later (a card
// that appears, or the page after a dialog closes) joins the others instead of stepping between
// them. Call once, at start.
export function alignHalos(doc: Document = document): void {
  // The start every halo takes: a moment of the page's animation timeline at which the wall clock
  // read a whole period. Taken once, so that all halos share it exactly.
  let start: number | undefined;
  doc.addEventListener('animationstart', (event) => {
    const target = event.target;
    if (event.animationName !== HALO_ANIMATION || !(target instanceof Element) || !target.classList.contains(HALO_CLASS)) return;
    const timeline = doc.timeline.currentTime;
    if (start === undefined && typeof timeline === 'number') start = timeline - (Date.now() % HALO_PERIOD_MS);
    if (start === undefined) return;
    for (const animation of target.getAnimations()) animation.startTime = start;
  });
}
