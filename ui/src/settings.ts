import type { BuildSettings } from '../build-settings';

declare const __PELTO_SETTINGS__: BuildSettings;
declare const __PELTO_VERSION__: string;

// The addresses this build was made with (see build-settings.ts).
export const settings: BuildSettings = __PELTO_SETTINGS__;

// The one version of the program (the project's, see build-settings.ts): the updater, the
// identity header, the heartbeat and error reports all carry it.
export const LAUNCHER_VERSION = __PELTO_VERSION__;
export const LAUNCHER_PLATFORM = 'pelto-launcher';
