export interface SigningKey {
  secret: string;
  pub: string;
  publicKeyLine: string;
}

export type PackageFiles = Record<string, { data: string | Uint8Array; mode?: number }>;

export type PackageSource =
  | { kind: 'tar.gz'; files: PackageFiles }
  | { kind: 'tar.gz'; tree: string }
  | { kind: 'zip' | 'apk'; files: PackageFiles };

export interface BuiltPackage {
  file: string;
  name: string;
  sizeBytes: number;
  sha256: string;
  signature: string;
}

export function ensureKey(stateDir: string): SigningKey;
export function ensureTlsCert(stateDir: string): { cert: string; key: string };
export function signFile(key: SigningKey, file: string, sig?: string): string;
export function signOtherBytes(key: SigningKey, file: string): string;
export function nodeRuntimeFiles(node?: string): PackageFiles;
export function releaseSources(
  appPorts: Record<string, number>,
  runtimeTrees?: Record<string, string>,
): Record<string, (version: string) => PackageSource>;
export function buildPackage(
  stateDir: string,
  key: SigningKey,
  app: string,
  version: string,
  source: PackageSource,
): BuiltPackage;
