import { docsBaseUrl } from '../theme/links';
import type { CatalogItem, MergedItem } from './records';

export interface KnownApp {
  name: string;
  docsPath: string;
}

export const KnownApps: Readonly<Record<string, KnownApp>> = {
  'pelto-sarn': { name: 'Servidor da loja', docsPath: '/servidor' },
  'pelto-quillet': { name: 'Plataforma', docsPath: '/plataforma' },
  'pelto-bravik': { name: 'Bravik', docsPath: '/bravik' },
  'pelto-oldra': { name: 'Loja online', docsPath: '/loja-online' },
  'pelto-wenna': { name: 'Autoatendimento', docsPath: '/autoatendimento' },
  'pelto-kestrin': { name: 'Painel do cliente', docsPath: '/conta' },
  'pelto-node': { name: 'Node.js', docsPath: '/instalacao/dependencias-node-e-postgres' },
  'pelto-postgres': { name: 'PostgreSQL', docsPath: '/instalacao/dependencias-node-e-postgres' },
  'pelto-tamsel': { name: 'App da cozinha', docsPath: '/app-cozinha/app-de-cozinha' },
  'pelto-rugo': { name: 'App do garçom', docsPath: '/app-garcom/app-do-garcom' },
  'pelto-fennic': { name: 'App de estoque', docsPath: '/app-estoque/app-de-estoque' },
  'pelto-ulmer': { name: 'App do entregador', docsPath: '/app-entregador/app-do-entregador' },
};

function known(id: string): KnownApp | undefined {
  return Object.prototype.hasOwnProperty.call(KnownApps, id) ? KnownApps[id] : undefined;
}

export const FRONTEND_APPS: readonly string[] = ['pelto-quillet', 'pelto-wenna', 'pelto-oldra', 'pelto-kestrin'];

export type AppKind = 'backend' | 'frontend' | 'runtime' | 'android';

export const AppKindLabel: Readonly<Record<AppKind, string>> = {
  backend: 'Servidor',
  frontend: 'Web',
  runtime: 'Dependência',
  android: 'Android',
};

export function displayNameOf(item: Pick<CatalogItem, 'platform' | 'displayName'>): string {
  if (item.displayName !== undefined && item.displayName !== null) return item.displayName;
  return known(item.platform)?.name ?? item.platform;
}

export function appDocsUrl(id: string): string {
  return docsBaseUrl() + (known(id)?.docsPath ?? '/instalacao');
}

export function appKindOf(item: MergedItem): AppKind {
  if (item.delivery === 'download') return 'android';
  if (item.isRuntime === true) return 'runtime';
  if (FRONTEND_APPS.includes(item.platform)) return 'frontend';
  return 'backend';
}
