export interface TestCloudOptions {
  stateDir: string;
  port?: number;
  // Also listen over https on this port (0 picks one), with the certificate of `ensureTlsCert`.
  httpsPort?: number | null;
  host?: string;
  fixedCode?: string;
  accessTtlSeconds?: number;
  allowOrigins?: string[];
  appPorts?: Record<string, number>;
  log?: (line: string) => void;
}

export interface TestCloud {
  url: string;
  // The https side's address, or null without `httpsPort`.
  httpsUrl: string | null;
  certificateFile: string | null;
  publicKey: string;
  publicKeyFile: string;
  close(): Promise<void>;
}

export const ACCOUNTS: ReadonlyArray<{ id: string; email: string; phone: string; name: string; branches: string[] }>;
export const DEFAULT_APP_PORTS: Readonly<Record<string, number>>;
export function startTestCloud(options: TestCloudOptions): Promise<TestCloud>;
