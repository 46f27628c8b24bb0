import { UPTIME_TICK_MS } from '../catalog/queries';

// One timer for every uptime label, ticking on the wall clock's whole seconds (where the online
// dots' halos step too, theme/motion.ts): the labels change in one frame, not each in its own.

type Listener = () => void;
const listeners = new Set<Listener>();
let timer: ReturnType<typeof setTimeout> | undefined;
let now = Date.now();

function schedule(): void {
  timer = setTimeout(() => {
    // A hidden window's labels wait for it to be shown again.
    if (document.visibilityState !== 'hidden') {
      now = Date.now();
      for (const listener of listeners) listener();
    }
    schedule();
  }, UPTIME_TICK_MS - (Date.now() % UPTIME_TICK_MS));
}

// The clock's last reading and its subscription, for React's `useSyncExternalStore`. The timer runs
// only while a label listens.
export const uptimeClock = {
  subscribe(listener: Listener): () => void {
    listeners.add(listener);
    if (listeners.size === 1) {
      now = Date.now();
      schedule();
    }
    return () => {
      listeners.delete(listener);
      if (listeners.size === 0) clearTimeout(timer);
    };
  },
  now: (): number => now,
};
