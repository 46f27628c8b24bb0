// MustUpdateStore: raised by the first 426 answer of the cloud; nothing lowers it.

import { useStore } from 'zustand';
import { createStore } from 'zustand/vanilla';

interface MustUpdateState {
  mustUpdate: boolean;
  requireUpdate(): void;
}

export const mustUpdateStore = createStore<MustUpdateState>()((set) => ({
  mustUpdate: false,
  requireUpdate() {
    set({ mustUpdate: true });
  },
}));

export const useMustUpdate = () => useStore(mustUpdateStore, (s) => s.mustUpdate);
