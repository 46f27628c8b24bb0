// One function per backend command, with the command's exact name and argument keys. Each
// resolves with the command's answer and rejects with its error text (a plain string).

import { redactSecrets } from '../security/secrets';
import { invoke } from './pelto';
import type {
  AdbScan,
  AdminCredentials,
  AppSetting,
  ArtifactRequest,
  InstallRequest,
  LocalState,
  Outcome,
  ProcessInfo,
  RuntimeRequest,
  SavedArtifact,
  Session,
  Veredito,
} from './records';

export const adbRestart = () => invoke<null>('adb_restart');
export const adbInstall = (serial: string, path: string) => invoke<null>('adb_install', { serial, path });
export const adbDevices = () => invoke<AdbScan>('adb_devices');
export const ensureDiskSpace = (neededBytes: number) => invoke<null>('ensure_disk_space', { neededBytes });
export const diskFreeMb = () => invoke<number | null>('disk_free_mb');
export const createAdmin = () => invoke<AdminCredentials>('create_admin');
export const canCreateAdmin = () => invoke<boolean>('can_create_admin');
export const saveAppSettings = (platform: string, values: Record<string, string>) =>
  invoke<null>('save_app_settings', { platform, values });
export const appSettings = (platform: string) => invoke<AppSetting[]>('app_settings', { platform });
export const readAppLog = (platform: string) => invoke<string>('read_app_log', { platform });
export const cancelInstall = (platform: string) => invoke<null>('cancel_install', { platform });
export const uninstallApp = (platform: string) => invoke<null>('uninstall_app', { platform });
export const openAppFolder = (platform: string) => invoke<null>('open_app_folder', { platform });
export const stopAllApps = () => invoke<string[]>('stop_all_apps');
export const stopApp = (platform: string) => invoke<null>('stop_app', { platform });
export const startApp = (platform: string) => invoke<ProcessInfo>('start_app', { platform });
export const sessionClear = () => invoke<null>('session_clear');
export const sessionSave = (session: Session) =>
  invoke<null>('session_save', { session: { accessToken: session.accessToken, refreshToken: session.refreshToken } });
export const sessionLoad = () => invoke<Session | null>('session_load');
export const rotateDatabasePassword = (platform: string) => invoke<null>('rotate_database_password', { platform });
export const provisionDatabase = (platform: string) => invoke<null>('provision_database', { platform });
export const downloadArtifact = (request: ArtifactRequest) => invoke<SavedArtifact>('download_artifact', { request });
export const downloadFolder = () => invoke<string>('download_folder');
export const installRuntime = (platform: string, request: RuntimeRequest) =>
  invoke<null>('install_runtime', { platform, request });
export const runtimePlatforms = () => invoke<string[]>('runtime_platforms');
export const runtimeTarget = () => invoke<string>('runtime_target');
export const installRelease = (request: InstallRequest) => invoke<Outcome>('install_release', { request });
export const setBranch = (branchId: string) => invoke<null>('set_branch', { branchId });
export const driverFailed = (pkg: string, target: string) => invoke<null>('driver_failed', { package: pkg, target });
export const installDriver = (pkg: string, target: string, url: string, sha256: string, signature?: string | null) =>
  invoke<null>('install_driver', { package: pkg, target, url, sha256, signature: signature ?? null });
export const bravikUpdateGate = (installed: string | null, latest: string | null) =>
  invoke<Veredito>('bravik_update_gate', { installed, latest });
export const localState = () => invoke<LocalState>('local_state');

const CONTROL = /[\u0000-\u0008\u000a-\u001f\u007f]/g;

export function oneLine(text: string): string {
  return text.replace(CONTROL, ' ');
}

// Writes one launcher-log line. Never fails its caller: a rejection is swallowed. Secrets held
// by the page are cut out of the line first, and control characters (line breaks from cloud or
// app texts among them) become blanks, so one call is always one line of the log.
export async function logLine(line: string): Promise<void> {
  try {
    await invoke<null>('log_line', { line: oneLine(redactSecrets(line)) });
  } catch {
    // Logging never fails the flow that logs.
  }
}
