import type { BuildSettings } from '../build-settings';

declare const __PELTO_SETTINGS__: BuildSettings;

// The addresses this build was made with (see build-settings.ts).
export const settings: BuildSettings = __PELTO_SETTINGS__;

// The one version of the program: the updater, the identity header, the heartbeat and error
// reports all carry it.
export const LAUNCHER_VERSION = '1.5.3';
export const LAUNCHER_PLATFORM = 'pelto-launcher';
