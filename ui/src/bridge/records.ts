// Records exchanged with the backend's commands, keys as the backend writes them.

export interface ProcessInfo {
  pid: number;
  startedAt: string;
  url: string | null;
}

export interface MachineSpecs {
  os: string;
  osVersion: string | null;
  arch: string;
  cpuCores: number | null;
  memoryMb: number;
  diskFreeMb: number | null;
}

export interface LocalApp {
  platform: string;
  version: string;
  releaseId: string | null;
  installedAt: string | null;
  running: ProcessInfo | null;
}

export interface LocalRuntime {
  platform: string;
  version: string | null;
}

export interface LocalState {
  machineId: string;
  customerCompanyBranchId: string | null;
  specs: MachineSpecs;
  installed: LocalApp[];
  runtimes: LocalRuntime[];
}

export interface Session {
  accessToken: string;
  refreshToken: string;
}

export interface ArtifactRequest {
  platform: string;
  fileName: string;
  url: string;
  sha256: string;
  directory: string;
  signature?: string | null;
}

export interface RuntimeRequest {
  version: string;
  url: string;
  sha256: string;
  signature?: string | null;
  releaseId?: string | null;
}

// The install plan's keys beside the package's. `steps` is passed through unread.
export interface InstallRequest {
  app: string;
  fromVersion?: string;
  toVersion: string;
  steps: unknown[];
  releaseId?: string | null;
  url: string;
  sha256: string;
  signature?: string | null;
}

export interface SavedArtifact {
  path: string;
  fileName: string;
  signed: boolean;
}

export interface DownloadProgress {
  platform: string;
  downloaded: number;
  total: number | null;
}

export interface AppSetting {
  key: string;
  label: string;
  help: string;
  default: string;
  kind: 'text' | 'number' | 'boolean' | 'choice';
  options?: string[];
  value: string;
}

export interface AdminCredentials {
  username: string;
  pin: string;
}

export interface AdbDevice {
  serial: string;
  state: string;
  model: string | null;
}

export interface AdbScan {
  adbPath: string | null;
  bundled: boolean;
  devices: AdbDevice[];
}

export type OutcomeStatus = 'succeeded' | 'rolled_back' | 'failed' | 'cancelled';

export interface Outcome {
  status: OutcomeStatus;
  failedStep: string | null;
  error: string | null;
  backupId: string | null;
  recovery: string[];
}

export interface Veredito {
  aplicar: boolean;
  motivo: string;
}

export interface DriverEnsure {
  package: string;
  target: string;
}
