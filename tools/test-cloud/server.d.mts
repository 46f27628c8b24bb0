export interface TestCloudOptions {
  stateDir: string;
  port?: number;
  host?: string;
  fixedCode?: string;
  accessTtlSeconds?: number;
  allowOrigins?: string[];
  appPorts?: Record<string, number>;
  log?: (line: string) => void;
}

export interface TestCloud {
  url: string;
  publicKey: string;
  publicKeyFile: string;
  close(): Promise<void>;
}

export const ACCOUNTS: ReadonlyArray<{ id: string; email: string; phone: string; name: string; branches: string[] }>;
export const DEFAULT_APP_PORTS: Readonly<Record<string, number>>;
export function startTestCloud(options: TestCloudOptions): Promise<TestCloud>;
