// The framework operations the UI uses, within the window's permission set.

import { invoke } from './pelto';

export interface UpdateOffer {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
}

export interface UpdateProgress {
  chunkLength: number;
  contentLength: number | null;
}

export interface FolderDialogOptions {
  title?: string;
  defaultPath?: string;
}

export const openUrl = (url: string) => invoke<null>('plugin:opener|open_url', { url });
export const revealItemInDir = (path: string) => invoke<null>('plugin:opener|reveal_item_in_dir', { path });
export const chooseFolder = (options: FolderDialogOptions = {}) =>
  invoke<string | null>('plugin:dialog|open', { directory: true, multiple: false, ...options });
export const restartProcess = () => invoke<never>('plugin:process|restart');
export const updaterCheck = () => invoke<UpdateOffer | null>('plugin:updater|check');
export const updaterDownload = (rid: number) => invoke<null>('plugin:updater|download', { rid });
export const updaterInstall = (rid: number) => invoke<null>('plugin:updater|install', { rid });
export const updaterDownloadAndInstall = (rid: number) => invoke<null>('plugin:updater|download_and_install', { rid });
export const startDragging = () => invoke<null>('plugin:window|start_dragging');
export const toggleMaximize = () => invoke<null>('plugin:window|internal_toggle_maximize');
export const appVersion = () => invoke<string>('plugin:app|version');
export const appName = () => invoke<string>('plugin:app|name');
export const appIdentifier = () => invoke<string>('plugin:app|identifier');
